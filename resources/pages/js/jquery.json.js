// JSON for the pages: $.toJSON writes a value, $.evalJSON and
// $.secureEvalJSON read one. Text is always parsed, never run as script.
(function ($) {
  var escapes = { '"': '\\"', '\\': '\\\\', '\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r', '\t': '\\t' };

  function quote(s) {
    return '"' + String(s).replace(/["\\\u0000-\u001f\u2028\u2029]/g, function (c) {
      return escapes[c] || '\\u' + ('0000' + c.charCodeAt(0).toString(16)).slice(-4);
    }) + '"';
  }

  // Nesting is bounded so that a self-referencing value cannot run away.
  function write(v, depth) {
    if (depth > 64) throw new Error('$.toJSON: nested too deeply');
    if (v === null || v === undefined) return 'null';
    switch (typeof v) {
      case 'boolean': return v ? 'true' : 'false';
      case 'number': return isFinite(v) ? String(v) : 'null';
      case 'string': return quote(v);
      case 'function': return undefined;
    }
    if (typeof v.toJSON === 'function') return write(v.toJSON(), depth + 1);
    var parts = [], i;
    if ($.isArray(v)) {
      for (i = 0; i < v.length; i++) {
        var e = write(v[i], depth + 1);
        parts.push(e === undefined ? 'null' : e);
      }
      return '[' + parts.join(',') + ']';
    }
    for (var k in v) {
      if (!Object.prototype.hasOwnProperty.call(v, k)) continue;
      var w = write(v[k], depth + 1);
      if (w !== undefined) parts.push(quote(k) + ':' + w);
    }
    return '{' + parts.join(',') + '}';
  }

  $.toJSON = function (v) {
    if (window.JSON && typeof window.JSON.stringify === 'function') return window.JSON.stringify(v);
    return write(v, 0);
  };
  $.evalJSON = $.secureEvalJSON = function (text) { return $.parseJSON(text); };
})(jQuery);

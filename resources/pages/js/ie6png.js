// Old browsers that draw PNG transparency as grey get each PNG picture
// through the image filter instead; every other browser is left alone.
(function () {
  var ua = navigator.userAgent;
  var m = /MSIE (\d+)/.exec(ua);
  if (!m || Number(m[1]) >= 7 || !document.body || !document.body.filters) return;
  function fix() {
    var images = document.getElementsByTagName('img');
    for (var i = 0; i < images.length; i++) {
      var img = images[i];
      if (!/\.png$/i.test(img.src)) continue;
      var w = img.width, h = img.height, src = img.src;
      img.style.filter = "progid:DXImageTransform.Microsoft.AlphaImageLoader(src='" + src + "', sizingMethod='scale')";
      img.src = 'images/blank.gif';
      img.style.width = w + 'px';
      img.style.height = h + 'px';
    }
  }
  if (window.attachEvent) window.attachEvent('onload', fix);
})();

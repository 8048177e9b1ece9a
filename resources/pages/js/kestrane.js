// The page's side of the assistant: thin wrappers over the host's external
// object, and the flow the page runs with them (start, check-all, repairs,
// installs, the key panel, the settings). Texts, element ids, setting names
// and the order of the calls are what the program and its users rely on.

// Synchronous call: answers at once, so only for what is quick.
function callc(method, a1, a2, a3, a4) {
  try {
    return window.external.callc(method, a1, a2, a3, a4);
  } catch (e) {
    return undefined;
  }
}

// The callback receives the answer; asyncallc tasks run one at a time in call
// order, asyncalld tasks each on their own.
function asyncallc(callback, method, a1, a2, a3, a4) {
  try {
    window.external.asyncallc(callback, method, a1, a2, a3, a4);
  } catch (e) {}
}

function asyncalld(callback, method, a1, a2, a3, a4) {
  try {
    window.external.asyncalld(callback, method, a1, a2, a3, a4);
  } catch (e) {}
}

// The fixed check categories, in the order they are checked and shown.
var check_info = [
  { type: 'registry', name: '注册表', good: '正常', bad: '异常', fix: '修复' },
  { type: 'host', name: 'HOST文件', good: '正常', bad: '异常', fix: '修复' },
  { type: 'cfca', name: 'CFCA根证书', good: '正常', bad: '异常', fix: '导入' },
  { type: 'connection', name: '网络连接', good: '已联网', bad: '未联网', fix: '' },
  { type: 'dns', name: 'DNS解析', good: '正常', bad: '异常', fix: '' },
  { type: 'url', name: '网银服务', good: '正常', bad: '异常', fix: '' },
  { type: 'level', name: '浏览器安全级别', good: '正常', bad: '异常', fix: '默认' },
  { type: 'trust', name: '网银可信站点加入状态', good: '正常', bad: '异常', fix: '加入' },
  { type: 'home_page', name: 'ie 首页', good: '未锁定', bad: '已锁定', fix: '解锁' },
  { type: 'compatibility', name: '兼容性视图', good: '正常', bad: '异常', fix: '修复' }
];

// Item states: their text and the label of the button that acts on them.
var item_states = {
  0: { text: '已安装最新版本', fix: '', result: 1 },
  1: { text: '已禁用', fix: '修复', result: 2 },
  2: { text: '有升级', fix: '升级', result: 3 },
  3: { text: '未安装', fix: '安装', result: 2 }
};

// Configuration items by page index, filled by the program through setItemInfo.
var item_info = {};

var kestrane = (function () {
  var MSG_OFFLINE = '网络异常，请联网后启用助手！';
  var KEY_UNTESTED = '未检测';
  var STEP_DELAY_MS = 100;

  var command = 0;
  var keyInserted = false;
  var keyModel = '';
  var checking = false;
  var fixing = false;
  var checkedOnce = false;
  var categoryResults = {};
  var installing = {};
  var shuttingDown = false;

  function byType(type) {
    for (var i = 0; i < check_info.length; i++) if (check_info[i].type === type) return check_info[i];
    return null;
  }

  // Settings kept as integers are read as integers whatever the page once
  // stored: an integer, or a string holding one (an older page's choice).
  function readInt(key, def) {
    var MISSING = -2147483647;
    var v = callc('load_settings', key, MISSING);
    if (typeof v === 'number' && v !== MISSING) return v;
    var s = callc('load_settings', key, '');
    var n = parseInt(s, 10);
    return isNaN(n) ? def : n;
  }

  function readString(key) {
    var v = callc('load_settings', key, '');
    return typeof v === 'string' ? v : '';
  }

  function status(text) { $('#check_status').text(text); }

  function message(text, kind) { callc('messagebox', text, kind === undefined ? 1 : kind); }

  function showNet(online) {
    $('#net_state').text(online ? '已联网' : '未联网').toggleClass('on', !!online).toggleClass('off', !online);
  }

  // The choice of the close button also decides how the page ends itself.
  function shutDown() {
    if (shuttingDown) return;
    shuttingDown = true;
    if (readString('Ccloses') === '1') callc('shut_downmini', parseInt($('#sel_close').val(), 10) || 0);
    else callc('shut_down');
  }

  function offline() {
    showNet(false);
    message(MSG_OFFLINE, 2);
    shutDown();
  }

  // ---- progress bar ----

  var BAR_WIDTH = 278;

  function moveBar(percent) {
    $('#progress').removeClass('failed');
    $('#progress_fill').css('width', Math.round(BAR_WIDTH * percent / 100) + 'px');
  }

  function setProgressImpl(ok, progress, index) {
    var p = Number(progress);
    if (isNaN(p)) p = 0;
    p = Math.max(0, Math.min(100, p));
    if (index === undefined || index === null) {
      moveBar(p);
      return;
    }
    index = Number(index);
    if (index < 0) {
      moveBar(p);
      $('#progress_note').text(p >= 100 ? '文件下载完成' : '正在更新助手');
    } else if (ok) {
      moveBar(p);
      $('#progress_note').text(p >= 100 ? '下载完成' : '正在下载文件');
    } else {
      moveBar(100);
      $('#progress').addClass('failed');
      $('#progress_note').text('下载失败');
    }
  }

  // ---- rows ----

  function categoryRow(type) { return $('#cat_' + type); }

  function buildCategoryRows() {
    var body = $('#categories').empty();
    $.each(check_info, function (i, c) {
      var row = $('<tr>').attr('id', 'cat_' + c.type);
      row.append($('<td class="name">').text(c.name));
      row.append($('<td class="state">').append($('<span class="text">').text('未检测')));
      row.append($('<td class="action">'));
      body.append(row);
    });
  }

  // Pictures come in three sizes, for 96, 144 and 192 DPI.
  function picture(src) {
    var base = src.replace(/\.gif$/, '');
    return $('<img class="pic" alt="">').attr('src', src)
      .attr('srcset', base + '@1.5x.gif 1.5x, ' + base + '@2x.gif 2x');
  }

  function drawState(row, resultKind, text, repairLabel, onRepair) {
    row.removeClass('good bad warn busy').addClass(resultKind === 1 ? 'good' : resultKind === 3 ? 'warn' : 'bad');
    var cell = row.children('td.state').empty();
    cell.append(picture(resultPicture(resultKind)));
    cell.append($('<span class="text">').text(text));
    var action = row.children('td.action').empty();
    if (repairLabel) {
      $('<button type="button" class="repair">').text(repairLabel).click(function () {
        if (!checking && !fixing) onRepair();
      }).appendTo(action);
    }
  }

  function drawBusy(row, text) {
    row.removeClass('good bad warn').addClass('busy');
    var cell = row.children('td.state').empty();
    cell.append(picture('images/loading.gif'));
    cell.append($('<span class="text">').text(text));
    row.find('button.repair').attr('disabled', 'disabled');
  }

  function showCategory(type, ok) {
    var c = byType(type);
    if (!c) return;
    ok = !!ok;
    categoryResults[type] = ok;
    drawState(categoryRow(type), ok ? 1 : 2, ok ? c.good : c.bad, ok ? '' : c.fix, function () { repairCategory(type); });
    if (type === 'connection') {
      var ip = callc('get_public_ip');
      $('#public_ip').text('IP: ' + (ip ? ip : 'null'));
    } else if (type === 'cfca') {
      $('#key_root').text(ok ? (keyInserted ? '已注册' : KEY_UNTESTED) : '未注册')
        .toggleClass('good', ok && keyInserted).toggleClass('bad', !ok);
    }
  }

  function itemRow(index) {
    var row = $('#item_' + index);
    if (row.length) return row;
    row = $('<tr>').attr('id', 'item_' + index);
    row.append($('<td class="name">'), $('<td class="state">').append($('<span class="text">').text('未检测')),
               $('<td class="action">'));
    // Rows in page-index order, before the key row.
    var after = null;
    $('#items > tr[id^="item_"]').each(function () {
      if (Number(this.id.slice(5)) < index) after = this;
    });
    if (after) row.insertAfter(after);
    else row.prependTo('#items');
    return row;
  }

  function drawItemName(index) {
    var item = item_info[index];
    itemRow(index).children('td.name').text(item.name || ('#' + index)).attr('title', item.desc || item.name || '');
  }

  function showItem(index, state) {
    var item = item_info[index];
    if (!item) return;
    var s = item_states[state];
    if (!s) return;
    item.state = state;
    item.checked = true;
    drawState(itemRow(index), s.result, s.text, s.fix, function () { installItem(index); });
  }

  function showKeyRow() {
    var row = $('#row_key');
    row.toggle(readInt('other', 1) !== 0);
    var present = !!keyInserted;
    drawState(row, present ? 1 : 3, present ? '已插入' : '未插入', '', null);
  }

  // ---- check-all ----

  function isKeyItem(item) { return String(item.cls || '').toLowerCase() === 'key'; }

  function shouldExamine(item) {
    if (!isKeyItem(item)) return true;
    if (item.selected) return true;
    return !keyInserted && String(item.type || '') === readString('KeyType');
  }

  function checkAll() {
    if (checking || fixing) return;
    asyncallc(function (state) {
      if (!state) { offline(); return; }
      showNet(true);
      if (checking || fixing || !callc('is_config_loaded')) return;
      runCheckAll();
    }, 'get_internet_state');
  }

  function runCheckAll() {
    checking = true;
    $('#btn_check_all, #btn_fix_all').attr('disabled', 'disabled');
    $('#progress_note').text('');
    showKeyRow();
    var steps = [];
    $.each(check_info, function (i, c) { steps.push({ kind: 'category', type: c.type, name: c.name }); });
    var indexes = [];
    $.each(item_info, function (k) { indexes.push(Number(k)); });
    indexes.sort(function (a, b) { return a - b; });
    $.each(indexes, function (i, index) {
      var item = item_info[index];
      if (shouldExamine(item)) steps.push({ kind: 'item', index: index, name: item.name || ('#' + index) });
      else {
        var row = itemRow(index);
        row.removeClass('good bad warn busy');
        row.children('td.state').empty().append($('<span class="text">').text('未检测'));
        row.children('td.action').empty();
      }
    });
    var total = steps.length;
    var step = 0;
    moveBar(0);

    function next() {
      if (step >= total) {
        checking = false;
        checkedOnce = true;
        moveBar(100);
        status('检测完成');
        $('#btn_check_all, #btn_fix_all').removeAttr('disabled');
        return;
      }
      var s = steps[step];
      status('正在检测 ' + s.name);
      if (s.kind === 'category') {
        drawBusy(categoryRow(s.type), '正在检测');
        asyncallc(function (answer) { showCategory(s.type, answer); advance(); }, 'do_check', s.type);
      } else {
        drawBusy(itemRow(s.index), '正在检测');
        asyncallc(function (answer) {
          if (typeof answer === 'number') showItem(s.index, answer);
          advance();
        }, 'do_check', s.index);
      }
    }
    function advance() {
      step++;
      moveBar(100 * step / total);
      setTimeout(next, STEP_DELAY_MS);
    }
    next();
  }

  // ---- repairs ----

  function repairCategory(type) {
    var c = byType(type);
    if (!c) return;
    status('正在修复 ' + c.name);
    drawBusy(categoryRow(type), '正在修复');
    // Let the row show its state before the synchronous repair holds the page.
    setTimeout(function () {
      callc('do_fix', type);
      showCategory(type, callc('do_check', type));
      status(categoryResults[type] ? c.name + ' 修复成功' : c.name + ' 修复失败');
    }, 0);
  }

  function installItem(index, done) {
    var item = item_info[index];
    if (!item || installing[index]) return;
    installing[index] = true;
    // The program names the item on the information line as it installs.
    status('正在安装，请稍候');
    drawBusy(itemRow(index), '正在安装');
    asyncallc(function () {
      asyncallc(function (state) {
        if (typeof state === 'number') showItem(index, state);
        status(state === 0 ? '安装成功' : '安装失败');
        $('#info').text('');
        delete installing[index];
        if (done) done(state);
      }, 'do_check', index);
    }, 'do_install', index);
  }

  function fixAll() {
    if (checking || fixing) return;
    if (!checkedOnce) {
      message('请您先进行检测', 1);
      return;
    }
    fixing = true;
    $('#btn_check_all, #btn_fix_all').attr('disabled', 'disabled');
    var todo = [];
    $.each(check_info, function (i, c) {
      if (categoryResults[c.type] === false && c.type !== 'dns' && c.type !== 'url') todo.push(c);
    });
    var items = [];
    $.each(item_info, function (k, item) {
      if (item.checked && item.state !== 0) items.push(Number(k));
    });
    items.sort(function (a, b) { return a - b; });

    function finish() {
      fixing = false;
      status('修复完成');
      $('#btn_check_all, #btn_fix_all').removeAttr('disabled');
    }
    function nextItem() {
      if (!items.length) { finish(); return; }
      var index = items.shift();
      if (installing[index]) { nextItem(); return; }
      installItem(index, function () { setTimeout(nextItem, STEP_DELAY_MS); });
    }
    function nextCategory() {
      if (!todo.length) { nextItem(); return; }
      var c = todo.shift();
      status('正在修复 ' + c.name);
      drawBusy(categoryRow(c.type), '正在修复');
      setTimeout(function () {
        callc('do_fix', c.type);
        showCategory(c.type, callc('do_check', c.type));
        setTimeout(nextCategory, STEP_DELAY_MS);
      }, 0);
    }
    nextCategory();
  }

  // ---- the key panel ----

  var KEY_FIELDS = ['key_plugged', 'key_cert_registered', 'key_cert_date', 'key_serial', 'key_locked', 'key_tool'];

  function resetKeyRows() {
    $.each(KEY_FIELDS.concat(['key_root']), function (i, id) {
      $('#' + id).text(KEY_UNTESTED).removeClass('good bad');
    });
  }

  function currentKeyModel() {
    if (keyModel) return keyModel;
    var stored = readString('KeyType');
    if (stored) return stored;
    var found = '';
    $.each(item_info, function (k, item) { if (!found && isKeyItem(item) && item.type) found = item.type; });
    return found || 'TN_1';
  }

  function field(id, text, good) {
    var el = $('#' + id).text(text).removeClass('good bad');
    if (good === true) el.addClass('good');
    else if (good === false) el.addClass('bad');
  }

  // The report is data from the token: it is parsed, never run as script.
  function refreshKey() {
    var text = callc('update_key_info', currentKeyModel());
    var info = null;
    try { info = $.parseJSON(String(text || '')); } catch (e) { info = null; }
    if (!info || info.plugged === undefined) {
      $.each(KEY_FIELDS, function (i, id) { field(id, KEY_UNTESTED); });
      return;
    }
    var plugged = info.plugged === 'true' || info.plugged === true;
    field('key_plugged', plugged ? '已插入' : '未插入', plugged);
    var details = $.isArray(info.details) ? info.details : [];
    if (!details.length) {
      $.each(KEY_FIELDS.slice(1), function (i, id) { field(id, KEY_UNTESTED); });
      return;
    }
    $.each(details, function (i, d) {
      if (!d || typeof d !== 'object') return;
      var v = d.value;
      switch (d.key) {
        case '证书是否注册：': field('key_cert_registered', v === '是' ? '已注册' : '未注册', v === '是'); break;
        case 'CertDate':
          if ($.isArray(v) && v.length === 2 && v[0] && v[1]) field('key_cert_date', v[0].date1 + ' 至 ' + v[1].date2);
          else field('key_cert_date', '无证书');
          break;
        case 'serial number': field('key_serial', v && v !== 'null' ? String(v) : '未知'); break;
        case 'Key是否锁定：': field('key_locked', v === '是' ? '已锁定' : '未锁定', v !== '是'); break;
        case 'manage_tool': field('key_tool', v === 'true' ? '运行中' : '未运行', v === 'true'); break;
      }
    });
  }

  var PIN_RULE = /^[A-Za-z0-9]{6,10}$/;

  function pinMessage(text, ok) { $('#pin_msg').text(text).toggleClass('good', ok === true).toggleClass('bad', ok === false); }

  function changePin() {
    var oldPin = $('#old_pin').val(), newPin = $('#new_pin').val(), again = $('#new_pin2').val();
    if (!PIN_RULE.test(oldPin) || !PIN_RULE.test(newPin)) { pinMessage('密码应为6-10位字母或数字', false); return; }
    if (newPin !== again) { pinMessage('两次输入的新密码不一致', false); return; }
    if (newPin === oldPin) { pinMessage('新密码不能与原密码相同', false); return; }
    if (!keyInserted) { pinMessage('请插入USB Key', false); return; }
    $('#btn_change_pin').attr('disabled', 'disabled');
    pinMessage('正在修改密码，请稍候');
    asyncallc(function (answer) {
      $('#btn_change_pin').removeAttr('disabled');
      $('#old_pin, #new_pin, #new_pin2').val('');
      if (answer === 1) pinMessage('密码修改成功', true);
      else pinMessage('原密码错误，密码未修改', false);
    }, 'change_pin', currentKeyModel(), oldPin, newPin);
  }

  // ---- start ----

  function loadChoices() {
    var close = readString('Ccloses');
    $('#sel_close').val(close === '1' ? '1' : '0');
    $('#sel_start').val(String(readInt('Schose', 0) === 0 ? 0 : 1));
    $('#sel_update').val(String(readInt('Uchose', 0) === 0 ? 0 : 1));
  }

  function bindControls() {
    $('#btn_check_all').click(function () { checkAll(); });
    $('#btn_fix_all').click(function () { fixAll(); });
    $('#btn_min').click(function () { callc('minimize_window'); });
    $('#ui_quit').click(function () { shutDown(); });
    $('#sel_close').change(function () { callc('save_settings', 'Ccloses', String($(this).val())); });
    $('#sel_start').change(function () {
      var choice = parseInt($(this).val(), 10) || 0;
      callc('save_settings', 'Schose', choice);
      callc('Tray', choice);
    });
    $('#sel_update').change(function () { callc('save_settings', 'Uchose', parseInt($(this).val(), 10) || 0); });
    $('#btn_update').click(function () { asyncallc(function () {}, 'check_update', 0); });
    $('#btn_key_refresh').click(function () { refreshKey(); });
    $('#btn_change_pin').click(function () { changePin(); });
    // Pages other than the check page also step through the PIN fields with Enter.
    if ($('body').attr('data-pin-wire') === 'keys') {
      var fields = ['#old_pin', '#new_pin', '#new_pin2'];
      $.each(fields, function (i, id) {
        $(id).keydown(function (e) {
          if (e.keyCode !== 13) return;
          e.preventDefault();
          if (i + 1 < fields.length) $(fields[i + 1]).focus();
          else changePin();
        });
      });
    }
    $('a.link').click(function () {
      var url = $(this).attr('data-url');
      var key = $(this).attr('data-key');
      if (key && callc('is_config_loaded')) {
        var configured = callc('get_data', key);
        if (configured) url = configured;
      }
      if (url) callc('open_ie', url);
    });
  }

  function start() {
    buildCategoryRows();
    resetKeyRows();
    bindControls();
    // A page the program does not answer (a second window of the same
    // program) stays quiet rather than asking again and again.
    command = callc('get_command');
    if (typeof command !== 'number') {
      status('Tavrel网银助手已在另一个窗口中运行');
      return;
    }
    loadChoices();
    var updateChoice = readInt('Uchose', 0);
    var startChoice = readInt('Schose', 0);
    keyInserted = !!callc('is_specific_key_insert', '2F1A0305') || !!callc('is_specific_key_insert', '');
    showKeyRow();
    if (keyInserted) refreshKey();
    status('正在获取配置，请稍候');
    asyncallc(function (loaded) {
      if (!loaded) { offline(); return; }
      status('获取配置成功，请开始检测');
      if (updateChoice === 0) asyncallc(function () {}, 'check_update', 1);
      if (startChoice === 0) callc('Tray', 0);
      var firstTime = callc('load_settings', 'IsFirstTime', true);
      if (firstTime && keyInserted) {
        callc('save_settings', 'IsFirstTime', false);
        callc('save_settings', 'Schose', 0);
        callc('save_settings', 'Ccloses', '1');
        callc('save_settings', 'Uchose', 0);
        loadChoices();
        firstTime = false;
      }
      if (!firstTime && (command === 0 || command === 1)) checkAll();
    }, 'get_config');
  }

  return {
    start: start,
    checkAll: checkAll,
    fixAll: fixAll,
    installItem: installItem,
    repairCategory: repairCategory,
    refreshKey: refreshKey,
    setProgress: setProgressImpl,
    itemInfo: function (index, name, value) {
      index = Number(index);
      var item = item_info[index];
      if (!item) item = item_info[index] = { state: 2, selected: index === 0 || index === 1 };
      item[name] = value;
      if (name === 'name' || name === 'desc') drawItemName(index);
    },
    keyPlugged: function (model) {
      keyInserted = true;
      if (model) keyModel = String(model);
      showKeyRow();
      refreshKey();
    },
    keyUnplugged: function () {
      keyInserted = false;
      showKeyRow();
      refreshKey();
    },
    updateConfirmed: function () {
      showPanel('checkIndex');
      status('正在更新助手');
      moveBar(0);
      $('#progress_note').text('正在更新助手');
    },
    state: function () {
      var items = {};
      $.each(item_info, function (k, v) { items[k] = $.extend({}, v); });
      var busy = [];
      $.each(installing, function (k) { busy.push(Number(k)); });
      return {
        checking: checking, fixing: fixing, checkedOnce: checkedOnce, installing: busy,
        keyInserted: keyInserted, command: command,
        categories: $.extend({}, categoryResults), items: items
      };
    }
  };
})();

// Page functions the program calls.
function setItemInfo(index, name, value) { kestrane.itemInfo(index, name, value); }
function setProgress(status, progress, index) { kestrane.setProgress(status, progress, index); }
function onKeyPlugged(model) { kestrane.keyPlugged(model); }
function onKeyUnplugged() { kestrane.keyUnplugged(); }
function onUpdateConfirmed() { kestrane.updateConfirmed(); }
function setHtmlItemText(key, text) {
  var el = document.getElementById(String(key));
  if (!el) return;
  $(el).text(String(text));
  if (String(key) === 'dll') $(el).addClass('bad');
}

$(function () { kestrane.start(); });

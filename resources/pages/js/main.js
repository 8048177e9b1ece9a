// Stand-in page script: shows the page's command and records every function
// the program calls, so the host can be exercised before the real pages exist.
var calls = [];
var notes = [];

function record(name, args) {
  var entry = { fn: name, args: Array.prototype.slice.call(args) };
  calls.push(entry);
  var log = document.getElementById('log');
  if (log) {
    var li = document.createElement('li');
    li.textContent = name + ' ' + JSON.stringify(entry.args);
    log.appendChild(li);
  }
  return calls.length;
}

function setItemInfo(index, name, value) { return record('setItemInfo', arguments); }
function setHtmlItemText(key, text) { return record('setHtmlItemText', arguments); }
function setProgress(flag, percent, item) { return record('setProgress', arguments); }
function onKeyPlugged(model) { return record('onKeyPlugged', arguments); }
function onKeyUnplugged() { return record('onKeyUnplugged', arguments); }
function onUpdateConfirmed() { return record('onUpdateConfirmed', arguments); }
function note(a, b, c) { return record('note', arguments); }

function ready(fn) {
  if (document.readyState !== 'loading') fn();
  else document.addEventListener('DOMContentLoaded', fn);
}

ready(function () {
  var command = document.getElementById('command');
  if (command) command.textContent = String(window.external.callc('get_command'));
  var quit = document.getElementById('ui_quit');
  // The close button first makes the page's shut-down choice.
  if (quit) quit.addEventListener('click', function () { notes.push('close'); window.external.callc('shut_downmini', 0); });
  var min = document.getElementById('ui_minimize');
  if (min) min.addEventListener('click', function () { notes.push('minimize'); });
});

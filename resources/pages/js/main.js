// Navigation between the panels, and the pictures of check results.

// Result kinds of the checks: Ok 1, Failed 2, Warning 3; any other value
// shows as Failed.
var RESULT_OK = 1, RESULT_FAILED = 2, RESULT_WARNING = 3;

function resultPicture(kind) {
  if (kind === RESULT_OK) return 'images/p1-8.gif';
  if (kind === RESULT_WARNING) return 'images/p1-7.gif';
  return 'images/p1-6.gif';
}

function showPanel(id) {
  var panel = document.getElementById(id);
  if (!panel || !$(panel).hasClass('panel')) return;
  $('.panel').removeClass('current');
  $(panel).addClass('current');
  $('#nav a').removeClass('current');
  $('#tab_' + id).addClass('current');
}

$(function () {
  $('#nav a').click(function () { showPanel($(this).attr('data-panel')); });
  showPanel($('body').attr('data-first-panel') || 'checkIndex');
});

// The login page: the button works only while a user name is typed (checked again on every key
// and, for a while, for the browser's auto-fill); the query says which message to show.
(function () {
  var user = document.getElementById('username');
  var password = document.getElementById('password');
  var submit = document.getElementById('submit');
  function ready() {
    var filled = user.value.length > 0;
    submit.disabled = !filled;
    submit.classList.toggle('active', filled);
    return filled;
  }
  user.focus();
  user.addEventListener('keyup', ready);
  password.addEventListener('keyup', ready);
  var checks = 0;
  var timer = window.setInterval(function () {
    if (ready() || ++checks >= 50) window.clearInterval(timer);
  }, 100);
  var query = window.location.search.replace(/^\?/, '');
  if (query === 'failed') {
    document.getElementById('notification-failed-login').classList.add('show');
  } else if (query === 'retry') {
    document.getElementById('notification-retry-login').classList.add('show');
  } else if (query === 'locked') {
    document.getElementById('notification-failed-locked').classList.add('show');
    user.disabled = true;
    password.disabled = true;
  }
})();

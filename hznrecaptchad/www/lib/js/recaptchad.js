// The pages of the CAPTCHA unblock daemon. The consent page leads to the check page; the check
// page shows how many self-unblocks the visitor has left, runs the CAPTCHA widget, posts the
// widget's answer to /unshun and then takes the visitor back to the address he asked for.
(function () {
  'use strict';

  // Where the consent page sends the visitor; it stands for the bare root he asked for.
  var CHECK_PATH = '/hzn-unblock';
  var TOKEN_FIELD = 'g-recaptcha-response';
  // A browser keeps connections to this daemon that were opened while the address was blocked,
  // and would send the visitor's next request over one of them, back to this page. Once the
  // address is free the daemon closes each such connection after one answer, so before leaving
  // the page uses them all up (a browser opens at most six per site). Should a request still come
  // back here, the mark set before leaving tells the page to try again.
  var STALE_CONNECTIONS = 6;
  var UNBLOCKED_KEY = 'hzn-unblocked';
  var RETRY_LIMIT = 6;

  function byId(id) { return document.getElementById(id); }

  function say(text, kind) {
    var el = byId('hzn-status');
    if (!el) return;
    el.textContent = text;
    el.className = 'status' + (kind ? ' ' + kind : '');
  }

  function setting(id) {
    var el = byId(id);
    return el ? el.textContent.trim() : '';
  }

  function wanted() {
    if (location.pathname === CHECK_PATH) return '/' + location.search + location.hash;
    return location.href;
  }

  function remaining(done) {
    fetch('/shun_count', { cache: 'no-store', credentials: 'same-origin' })
      .then(function (r) {
        if (!r.ok) throw new Error('status ' + r.status);
        return r.text();
      })
      .then(function (t) {
        var n = parseInt(t, 10);
        done(isNaN(n) ? null : n);
      })
      .catch(function () { done(null); });
  }

  function showRemaining(n) {
    var el = byId('hzn-remaining');
    if (!el || n === null) return;
    el.hidden = false;
    el.textContent = n === 1 ? 'You can unblock your address 1 more time.'
                             : 'You can unblock your address ' + Math.max(n, 0) + ' more times.';
  }

  function readMark() {
    try {
      var mark = JSON.parse(sessionStorage.getItem(UNBLOCKED_KEY) || 'null');
      if (mark && Date.now() - mark.at < 60000) return mark;
    } catch (e) { /* storage unavailable: no retries */ }
    return null;
  }

  function writeMark(mark) {
    try {
      if (mark) sessionStorage.setItem(UNBLOCKED_KEY, JSON.stringify(mark));
      else sessionStorage.removeItem(UNBLOCKED_KEY);
    } catch (e) { /* storage unavailable */ }
  }

  function dropConnections() {
    var all = [];
    for (var i = 0; i < STALE_CONNECTIONS; i++) {
      all.push(fetch('/lib/img/shield.svg?close=' + Date.now() + '-' + i,
                     { cache: 'no-store', credentials: 'same-origin' })
        .then(function (r) { return r.arrayBuffer(); })
        .catch(function () {}));
    }
    return Promise.race([Promise.all(all),
                         new Promise(function (done) { setTimeout(done, 3000); })]);
  }

  function goBack(mark) {
    writeMark(mark);
    dropConnections().then(function () { location.replace(mark.to); });
  }

  function onSolved(token) {
    say('Checking your answer…');
    var body = encodeURIComponent(TOKEN_FIELD) + '=' + encodeURIComponent(token);
    fetch('/unshun', {
      method: 'POST',
      cache: 'no-store',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: body
    }).then(function (r) {
      if (r.ok) {
        say('Thank you. Taking you back to the page you asked for…', 'ok');
        goBack({ at: Date.now(), to: wanted(), tries: 0 });
        return;
      }
      if (r.status === 403) {
        remaining(function (n) {
          showRemaining(n);
          if (n !== null && n <= 0) {
            say('Your address cannot be unblocked from here any more. Please wait until the ' +
                'pause ends or contact the site\'s administrator.', 'error');
          } else {
            say('The check could not be confirmed. Please try again.', 'error');
            if (window.grecaptcha && window.grecaptcha.reset) window.grecaptcha.reset();
          }
        });
        return;
      }
      say('Your address could not be unblocked right now. Please try again in a few minutes.',
          'error');
    }).catch(function () {
      say('The server could not be reached. Please try again.', 'error');
    });
  }

  function loadWidget() {
    var siteKey = setting('hzn-sitekey');
    var url = setting('hzn-widget-url');
    if (!url || !siteKey) {
      say('The check is not available right now. Please try again later.', 'error');
      return;
    }
    window.hznCaptchaReady = function () {
      window.grecaptcha.render(byId('hzn-widget'), {
        sitekey: siteKey,
        callback: onSolved,
        'expired-callback': function () { say('The check expired. Please solve it again.'); }
      });
    };
    var script = document.createElement('script');
    script.src = url + (url.indexOf('?') < 0 ? '?' : '&') + 'onload=hznCaptchaReady&render=explicit';
    script.async = true;
    script.defer = true;
    script.onerror = function () {
      say('The check could not be loaded. Please reload this page.', 'error');
    };
    document.head.appendChild(script);
  }

  function startCheck() {
    var mark = readMark();
    if (mark && mark.tries < RETRY_LIMIT) {
      say('Your address is unblocked. Taking you back to the page you asked for…', 'ok');
      mark.tries += 1;
      setTimeout(function () { goBack(mark); }, 1000 * mark.tries);
      return;
    }
    writeMark(null);
    remaining(function (n) {
      showRemaining(n);
      if (n !== null && n <= 0) {
        say('Your address cannot be unblocked from here any more. Please wait until the pause ' +
            'ends or contact the site\'s administrator.', 'error');
        return;
      }
      loadWidget();
    });
  }

  function startConsent() {
    // Keep the query the visitor asked for, so the check page can take him back to it.
    var link = byId('hzn-consent');
    if (link) link.href = CHECK_PATH + location.search + location.hash;
  }

  var page = document.body.getAttribute('data-page');
  if (page === 'check') startCheck();
  else if (page === 'consent') startConsent();
})();

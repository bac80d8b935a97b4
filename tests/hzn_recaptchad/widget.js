// Stand-in for the CAPTCHA provider's widget script: the same loading contract (onload callback
// named in the script's query, explicit rendering) and a challenge that solves itself.
(function () {
  'use strict';
  var me = document.currentScript;
  var query = me ? me.src.split('?')[1] || '' : '';
  var onload = null;
  query.split('&').forEach(function (kv) {
    var p = kv.split('=');
    if (p[0] === 'onload') onload = decodeURIComponent(p[1] || '');
  });
  var widgets = [];
  window.grecaptcha = {
    render: function (el, opts) {
      var id = widgets.length;
      widgets.push(opts);
      el.textContent = 'stand-in challenge for ' + opts.sitekey + ': solving…';
      setTimeout(function () {
        el.textContent = 'stand-in challenge solved';
        opts.callback('solved-' + Math.random().toString(36).slice(2));
      }, 200);
      return id;
    },
    reset: function () {},
    getResponse: function () { return ''; }
  };
  if (onload && typeof window[onload] === 'function') window[onload]();
})();

fetch('/api/version').then(r => r.json()).then(v => {
  document.getElementById('status').textContent =
    'The Qirova server is running (' + v.edition + ' ' + v.version + ', protocol ' + v.protocol + ').';
}).catch(() => {});

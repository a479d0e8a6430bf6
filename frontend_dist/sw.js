// Placeholder service worker: caches nothing.
self.addEventListener('install', () => self.skipWaiting());

// The reference of make bench-ws: Node's ws package doing the bare upgrade on
// 127.0.0.1 and holding every connection (nothing sent, nothing read). Prints
// "listening <port>" once it accepts.
import { WebSocketServer } from 'ws';

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
wss.on('connection', (sock) => {
  sock.on('error', () => {});
});
wss.on('listening', () => {
  console.log(`listening ${wss.address().port}`);
});

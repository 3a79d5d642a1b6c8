// Joins the terminal on the page to the board's WebSocket at /ws: the
// caller's keys go out as binary frames, the board's bytes come back as
// binary frames, and the terminal's size goes out as a text frame
// {"cols": C, "rows": R} on open and on every resize.
(function () {
  'use strict';
  const cellWidth = 9, cellHeight = 17;
  const element = document.getElementById('terminal');
  const terminal = new Terminal({ convertEol: false, cursorBlink: true, fontFamily: 'monospace', fontSize: 15 });
  terminal.open(element);

  // The most columns and rows the window holds, at least 20 by 5.
  function fit() {
    const columns = Math.max(20, Math.floor(element.clientWidth / cellWidth));
    const rows = Math.max(5, Math.floor(element.clientHeight / cellHeight));
    if (columns !== terminal.cols || rows !== terminal.rows) terminal.resize(columns, rows);
  }
  fit();

  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WebSocket(scheme + '//' + location.host + '/ws');
  socket.binaryType = 'arraybuffer';
  const encoder = new TextEncoder();

  // Tells the board the terminal's size.
  function sendSize() {
    if (socket.readyState === WebSocket.OPEN) {
      socket.send(JSON.stringify({ cols: terminal.cols, rows: terminal.rows }));
    }
  }

  socket.addEventListener('open', function () {
    sendSize();
    terminal.focus();
  });
  socket.addEventListener('message', function (event) {
    if (event.data instanceof ArrayBuffer) terminal.write(new Uint8Array(event.data));
  });
  socket.addEventListener('close', function () {
    terminal.write('\r\n\x1b[0m[connection closed]\r\n');
  });
  terminal.onData(function (data) {
    if (socket.readyState === WebSocket.OPEN) socket.send(encoder.encode(data));
  });
  terminal.onResize(sendSize);
  window.addEventListener('resize', fit);
})();

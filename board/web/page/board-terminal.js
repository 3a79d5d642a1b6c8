// Joins the terminal on the page to the board's WebSocket at /ws: the
// caller's keys go out as binary frames, the board's bytes come back as
// binary frames, and the terminal's size goes out as a text frame
// {"cols": C, "rows": R} on open and on every resize.
(function () {
  'use strict';
  const font = { family: 'monospace', size: 15 };
  const element = document.getElementById('terminal');
  // The PC's black, not the terminal theme's grey, behind the board's colours.
  const terminal = new Terminal({
    convertEol: false, cursorBlink: true, fontFamily: font.family, fontSize: font.size,
    theme: { background: '#000000', black: '#000000' },
  });
  terminal.open(element);

  // The size of one character cell: the font's advance, and the height of a drawn row.
  function cellSize() {
    const context = document.createElement('canvas').getContext('2d');
    context.font = font.size + 'px ' + font.family;
    const row = element.querySelector('.xterm-rows > div');
    return {
      width: context.measureText('W').width || 9,
      height: (row && row.getBoundingClientRect().height) || font.size + 3,
    };
  }

  // The most columns and rows the window holds, at least 20 by 5.
  function fit() {
    const cell = cellSize();
    const columns = Math.max(20, Math.floor(element.clientWidth / cell.width));
    const rows = Math.max(5, Math.floor(element.clientHeight / cell.height));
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

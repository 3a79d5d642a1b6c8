// Joins the terminal on the page to the board's WebSocket at /ws: the
// caller's keys go out as binary frames, the board's bytes come back as
// binary frames, and the terminal's size goes out as a text frame
// {"cols": 80, "rows": 25} on open. The terminal is the PC's screen: 80 x 25
// cells in the PC's sixteen colours and GNU Unifont, at the largest font size
// at which the window holds all of it, as xterm.js's fit add-on measures it,
// again whenever the window changes. When the call ends, a link calls again.
(function () {
  'use strict';
  const COLUMNS = 80;
  const ROWS = 25;
  const FONT = '"Unifont", monospace';
  // Font sizes tried, in half pixels: 4 px to 128 px.
  const HALF_PIXELS_MIN = 8;
  const HALF_PIXELS_MAX = 256;
  // The PC's sixteen colours as its VGA shows them (the README's pictures have the
  // same), in the terminal's order: black, red, green, yellow (the PC's brown), ...
  const PC_THEME = {
    background: '#000000', foreground: '#aaaaaa', cursor: '#aaaaaa', cursorAccent: '#000000',
    black: '#000000', red: '#aa0000', green: '#00aa00', yellow: '#aa5500',
    blue: '#0000aa', magenta: '#aa00aa', cyan: '#00aaaa', white: '#aaaaaa',
    brightBlack: '#555555', brightRed: '#ff5555', brightGreen: '#55ff55', brightYellow: '#ffff55',
    brightBlue: '#5555ff', brightMagenta: '#ff55ff', brightCyan: '#55ffff', brightWhite: '#ffffff',
  };

  // Opens the terminal, scales it to the window and calls the board.
  function start() {
    const screen = document.getElementById('screen');
    const callAgain = document.getElementById('call-again');
    // No scrollback: the screen is the PC's 25 rows, and the fit add-on keeps no room for a scroll bar.
    const terminal = new Terminal({
      cols: COLUMNS, rows: ROWS, scrollback: 0, fontFamily: FONT, fontSize: 16, lineHeight: 1,
      cursorStyle: 'underline', cursorInactiveStyle: 'none', cursorBlink: true, theme: PC_THEME,
    });
    const fit = new FitAddon.FitAddon();
    terminal.loadAddon(fit);
    terminal.open(screen);

    // True when the window holds all 80 x 25 cells at `size` pixels.
    function holds(size) {
      terminal.options.fontSize = size;
      const proposed = fit.proposeDimensions();
      return proposed !== undefined && proposed.cols >= COLUMNS && proposed.rows >= ROWS;
    }

    // Sets the largest font size, in half pixels, at which the window holds the screen.
    function scale() {
      let low = HALF_PIXELS_MIN;
      let high = HALF_PIXELS_MAX;
      while (low < high) {
        const middle = Math.ceil((low + high) / 2);
        if (holds(middle / 2)) low = middle;
        else high = middle - 1;
      }
      terminal.options.fontSize = low / 2;
    }
    scale();
    window.addEventListener('resize', scale);

    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(scheme + '//' + location.host + '/ws');
    socket.binaryType = 'arraybuffer';
    const encoder = new TextEncoder();

    socket.addEventListener('open', function () {
      socket.send(JSON.stringify({ cols: terminal.cols, rows: terminal.rows }));
      terminal.focus();
    });
    socket.addEventListener('message', function (event) {
      if (event.data instanceof ArrayBuffer) terminal.write(new Uint8Array(event.data));
    });
    socket.addEventListener('close', function () {
      terminal.write('\x1b[0m');
      terminal.options.disableStdin = true;
      terminal.blur();
      callAgain.hidden = false;
      callAgain.focus();
    });
    terminal.onData(function (data) {
      if (socket.readyState === WebSocket.OPEN) socket.send(encoder.encode(data));
    });
  }

  // The terminal measures its cells once the font is in; without it, in the browser's monospace.
  document.fonts.load('16px "Unifont"').then(start, start);
})();

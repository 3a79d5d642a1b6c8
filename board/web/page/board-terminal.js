// Joins the terminal on the page to the board's WebSocket at /ws: the
// caller's keys go out as binary frames, the board's bytes come back as
// binary frames, and the terminal's size goes out as a text frame
// {"cols": C, "rows": R} on open and whenever it changes. The terminal is the
// PC's screen in the PC's sixteen colours and GNU Unifont: 80 x 25 cells at
// the largest font size at which the window holds all of them, as xterm.js's
// fit add-on measures it; where that size would be smaller than READABLE_PX
// (a phone), the font stays at READABLE_PX and the screen has as many cells as
// the window holds, up to 80 columns, so the node lays its bar out for them.
// On a touch screen, keys for Left, Right and Enter sit below the screen, and
// a tap on an option of the bar chooses it. Until the WebSocket opens the page
// says it is connecting; when the call ends its screen is greyed out and a
// link calls again.
(function () {
  'use strict';
  const COLUMNS = 80;
  const ROWS = 25;
  const FONT = '"Unifont", monospace';
  // The smallest font, in pixels, the page draws the screen in: Unifont's cells are then 7 x 14.
  const READABLE_PX = 14;
  // Font sizes tried, in half pixels: 4 px to 128 px.
  const HALF_PIXELS_MIN = 8;
  const HALF_PIXELS_MAX = 256;
  // A touch that moves further than this, in CSS pixels, is a swipe, not a tap.
  const TAP_SLOP_PX = 10;
  // The PC's sixteen colours as its VGA shows them (the README's pictures have the
  // same), in the terminal's order: black, red, green, yellow (the PC's brown), ...
  const PC_THEME = {
    background: '#000000', foreground: '#aaaaaa', cursor: '#aaaaaa', cursorAccent: '#000000',
    black: '#000000', red: '#aa0000', green: '#00aa00', yellow: '#aa5500',
    blue: '#0000aa', magenta: '#aa00aa', cyan: '#00aaaa', white: '#aaaaaa',
    brightBlack: '#555555', brightRed: '#ff5555', brightGreen: '#55ff55', brightYellow: '#ffff55',
    brightBlue: '#5555ff', brightMagenta: '#ff55ff', brightCyan: '#55ffff', brightWhite: '#ffffff',
  };
  // The cell a module parks its cursor on, a full block: a blank of the bar, not a letter.
  const PARK_BLOCK = '\u2588';
  // The palette entries of the screen's normal text, grey on black, as the board's question is drawn.
  const NORMAL_FOREGROUND = 7;
  const NORMAL_BACKGROUND = 0;

  // The bytes a key of the keyboard sends: `key` is 'left', 'right' or 'enter'.
  function web_key_bytes(terminal, key) {
    if (key === 'enter') return '\r';
    const final = key === 'left' ? 'D' : 'C';
    return (terminal.modes.applicationCursorKeysMode ? '\x1bO' : '\x1b[') + final;
  }

  // True when the device's main pointer is a finger or it has touch events.
  function web_touch_screen() {
    return window.matchMedia('(pointer: coarse)').matches || 'ontouchstart' in window || navigator.maxTouchPoints > 0;
  }

  // True when the cell shows nothing a caller reads: a blank, or the park block.
  function web_cell_blank(cell) {
    const chars = cell.getChars();
    return chars === '' || chars === ' ' || chars === PARK_BLOCK;
  }

  // True when the cell is drawn as the screen's normal text, as the question is.
  function web_cell_normal(cell) {
    const foreground = cell.isFgDefault() || (cell.isFgPalette() && cell.getFgColor() === NORMAL_FOREGROUND);
    const background = cell.isBgDefault() || (cell.isBgPalette() && cell.getBgColor() === NORMAL_BACKGROUND);
    return foreground && background;
  }

  // True when the cell is part of the bar's highlight: a letter or blank on a coloured background.
  function web_cell_lit(cell) {
    if (cell.getChars() === PARK_BLOCK || cell.isBgDefault()) return false;
    return !(cell.isBgPalette() && cell.getBgColor() === NORMAL_BACKGROUND);
  }

  // The options of the bar on buffer line `y`, left to right, each {start, end} in
  // columns (inclusive), and which of them is highlighted; null when the line has
  // no highlight. The highlight is the run of cells on a coloured background with
  // the brackets around it; the others are the runs of letters, a single blank
  // inside one, two or more between two, in a colour other than the question's.
  function web_bar_options(terminal, y) {
    const line = terminal.buffer.active.getLine(y);
    if (!line) return null;
    const cells = [];
    for (let x = 0; x < terminal.cols; x++) cells.push(line.getCell(x));
    const first = cells.findIndex(web_cell_lit);
    if (first < 0) return null;
    let last = first;
    while (last + 1 < cells.length && web_cell_lit(cells[last + 1])) last++;
    const highlight = {
      start: first > 0 && cells[first - 1].getChars() === '>' ? first - 1 : first,
      end: last + 1 < cells.length && cells[last + 1].getChars() === '<' ? last + 1 : last,
    };
    const lettered = (x) => x < cells.length && (x < highlight.start || x > highlight.end) && !web_cell_blank(cells[x]);
    const options = [];
    let word = null;
    const close = () => {
      if (word && word.coloured) options.push({ start: word.start, end: word.end });
      word = null;
    };
    for (let x = 0; x < cells.length; x++) {
      if (lettered(x)) {
        if (!word) word = { start: x, end: x, coloured: false };
        word.end = x;
        if (!web_cell_normal(cells[x])) word.coloured = true;
      } else if (!(word && cells[x].getChars() === ' ' && lettered(x + 1) && lettered(x - 1))) {
        close();  // a single space between letters stays inside an option's text
      }
    }
    close();
    options.push(highlight);
    options.sort((a, b) => a.start - b.start);
    return { options, current: options.indexOf(highlight) };
  }

  // The keys that choose the option of the bar under the cell (x, y) of the
  // window's rows: Left or Right presses to it, then Enter; null when the cell
  // is on no option of the bar, which stands where the module left the cursor.
  function web_tap_keys(terminal, x, y) {
    const buffer = terminal.buffer.active;
    const row = buffer.viewportY + y;
    if (row !== buffer.baseY + buffer.cursorY) return null;
    const bar = web_bar_options(terminal, row);
    if (!bar) return null;
    const tapped = bar.options.findIndex((option) => x >= option.start && x <= option.end);
    if (tapped < 0) return null;
    const steps = tapped - bar.current;
    const key = web_key_bytes(terminal, steps < 0 ? 'left' : 'right');
    return key.repeat(Math.abs(steps)) + web_key_bytes(terminal, 'enter');
  }

  // The cell of the terminal's rows under the window point (clientX, clientY), or null off the screen.
  function web_cell_at(terminal, clientX, clientY) {
    const box = terminal.element.querySelector('.xterm-screen').getBoundingClientRect();
    const x = Math.floor((clientX - box.left) / (box.width / terminal.cols));
    const y = Math.floor((clientY - box.top) / (box.height / terminal.rows));
    if (x < 0 || y < 0 || x >= terminal.cols || y >= terminal.rows) return null;
    return { x, y };
  }

  // Opens the terminal, scales it to the window and calls the board.
  function start() {
    const screen = document.getElementById('screen');
    const keys = document.getElementById('keys');
    const status = document.getElementById('status');
    const callAgain = document.getElementById('call-again');
    const touch = web_touch_screen();
    document.body.classList.toggle('touch', touch);
    keys.hidden = !touch;
    // No scrollback: the screen is the PC's rows, and the fit add-on keeps no room for a scroll bar.
    const terminal = new Terminal({
      cols: COLUMNS, rows: ROWS, scrollback: 0, fontFamily: FONT, fontSize: 16, lineHeight: 1,
      cursorStyle: 'underline', cursorInactiveStyle: 'none', cursorBlink: true, theme: PC_THEME,
    });
    const fit = new FitAddon.FitAddon();
    terminal.loadAddon(fit);
    terminal.open(screen);

    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(scheme + '//' + location.host + '/ws');
    socket.binaryType = 'arraybuffer';
    const encoder = new TextEncoder();
    let opened = false;
    let ended = false;
    let sentSize = '';

    // Tells the board the terminal's size, once the socket is open and when it has changed.
    function sendSize() {
      const size = JSON.stringify({ cols: terminal.cols, rows: terminal.rows });
      if (socket.readyState !== WebSocket.OPEN || size === sentSize) return;
      socket.send(size);
      sentSize = size;
    }

    // True when the window holds all 80 x 25 cells at `size` pixels.
    function holds(size) {
      terminal.options.fontSize = size;
      const proposed = fit.proposeDimensions();
      return proposed !== undefined && proposed.cols >= COLUMNS && proposed.rows >= ROWS;
    }

    // Sets the largest font size, in half pixels, at which the window holds the
    // 80 x 25 screen; below READABLE_PX, that font and the cells the window holds.
    function scale() {
      let low = HALF_PIXELS_MIN;
      let high = HALF_PIXELS_MAX;
      while (low < high) {
        const middle = Math.ceil((low + high) / 2);
        if (holds(middle / 2)) low = middle;
        else high = middle - 1;
      }
      if (low / 2 >= READABLE_PX) {
        terminal.options.fontSize = low / 2;
        terminal.resize(COLUMNS, ROWS);
      } else {
        terminal.options.fontSize = READABLE_PX;
        const proposed = fit.proposeDimensions();
        const columns = proposed ? Math.max(1, Math.min(COLUMNS, proposed.cols)) : COLUMNS;
        const rows = proposed ? Math.max(1, proposed.rows) : ROWS;
        terminal.resize(columns, rows);
      }
      sendSize();
    }
    scale();
    window.addEventListener('resize', scale);

    // Sends the caller's keys to the board while the call is on.
    function send(data) {
      if (!ended && socket.readyState === WebSocket.OPEN) socket.send(encoder.encode(data));
    }
    terminal.onData(send);

    // The on-screen keys send what the keyboard's keys send, leaving the focus where it is.
    keys.addEventListener('pointerdown', function (event) { event.preventDefault(); });
    for (const button of keys.querySelectorAll('button')) {
      button.addEventListener('click', function () { send(web_key_bytes(terminal, button.dataset.key)); });
    }

    // A tap on an option of the bar chooses it; any other tap is left to the terminal.
    let touchStart = null;
    screen.addEventListener('touchstart', function (event) {
      const point = event.touches.length === 1 ? event.touches[0] : null;
      touchStart = point ? { x: point.clientX, y: point.clientY } : null;
    }, { passive: true });
    screen.addEventListener('touchend', function (event) {
      const begun = touchStart;
      touchStart = null;
      if (ended || !begun || event.touches.length !== 0 || event.changedTouches.length !== 1) return;
      const point = event.changedTouches[0];
      if (Math.hypot(point.clientX - begun.x, point.clientY - begun.y) > TAP_SLOP_PX) return;
      const cell = web_cell_at(terminal, point.clientX, point.clientY);
      const bytes = cell && web_tap_keys(terminal, cell.x, cell.y);
      if (!bytes) return;
      event.preventDefault();  // no mouse click after it: the terminal keeps the phone's keyboard down
      send(bytes);
    }, { passive: false });

    socket.addEventListener('open', function () {
      opened = true;
      status.hidden = true;
      sendSize();
      terminal.focus();
    });
    socket.addEventListener('message', function (event) {
      if (event.data instanceof ArrayBuffer) terminal.write(new Uint8Array(event.data));
    });
    // Ends the call on the page, once: after a call, its screen greyed out; before one, why not.
    function end() {
      if (ended) return;
      ended = true;
      terminal.write('\x1b[0m');
      terminal.options.disableStdin = true;
      terminal.options.cursorBlink = false;
      terminal.blur();
      keys.hidden = true;
      if (opened) {
        screen.classList.add('ended');
      } else {
        status.textContent = 'The board cannot be reached at ' + location.host + '.';
        callAgain.textContent = 'Try again';
      }
      callAgain.hidden = false;
      callAgain.focus();
    }
    socket.addEventListener('close', end);
    // A socket that never opens may report only its error (a browser's policy refusing it).
    socket.addEventListener('error', function () { if (!opened) end(); });
  }

  // The terminal measures its cells once the font is in; without it, in the browser's monospace.
  document.fonts.load('16px "Unifont"').then(start, start);
})();

// The monitor page: the scan's blocks from the server's event stream into a
// bounded model, strip charts drawn from it once per display frame, and the
// controls, posted back with the page's token.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  // Without a token (a page of another machine, unless the monitor allows
  // them) the page only watches.
  const token = document.querySelector('meta[name="qx40-token"]').content;
  // A monitor of a broker's modules names the broker: the page shows the
  // module picked and controls none.
  const broker = document.querySelector('meta[name="qx40-broker"]').content;
  const viewOnly = !token || !!broker;
  // The model keeps at most this many values, whatever the number of
  // columns, so that the page's memory stays flat over a long scan.
  const MAX_VALUES = 1 << 20;
  const MAX_SCANS = 1 << 16;
  const TIMING_KEPT = 8192;
  const COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
    "#bcbd22", "#17becf"];
  const FONT = "11px system-ui, sans-serif";
  const now = () => performance.timeOrigin + performance.now();

  // The scans of the current scan that this page holds, oldest first, in a
  // ring per column; a scan's time is its index times the interval.
  class Model {
    constructor() {
      this.reset(0, [], [], [], null);
    }

    // `columns` are the columns' names, `channels` the inputs they read
    // ("0-1", "fullscale 1"), `units` their units.
    reset(scan, columns, channels, units, interval) {
      this.scan = scan;
      this.columns = columns;
      this.channels = channels;
      this.units = units;
      this.interval = interval;
      this.capacity = Math.max(1, Math.min(MAX_SCANS, Math.floor(MAX_VALUES / Math.max(1, columns.length))));
      this.index = new Float64Array(this.capacity);
      this.values = columns.map(() => new Float64Array(this.capacity));
      this.head = 0;
      this.count = 0;
      this.next = null;    // the index the next scan should have (a page may join mid-scan)
      this.gaps = 0;       // scans of this scan that never reached the page
      this.received = 0;
    }

    append(first, rows) {
      if (this.next !== null && first > this.next) this.gaps += first - this.next;
      for (let r = 0; r < rows.length; r++) {
        let at = this.head + this.count;
        if (this.count === this.capacity) {
          this.head = (this.head + 1) % this.capacity;
        } else {
          this.count++;
        }
        at %= this.capacity;
        this.index[at] = first + r;
        const row = rows[r];
        for (let c = 0; c < this.values.length; c++) this.values[c][at] = row[c];
      }
      this.next = first + rows.length;
      this.received += rows.length;
    }

    at(k) {
      return (this.head + k) % this.capacity;
    }

    time(k) {
      return this.index[this.at(k)] * this.interval;
    }

    latestTime() {
      return this.count ? this.time(this.count - 1) : 0;
    }

    // The first kept scan at or after `t` seconds (after it, with `after`).
    firstFrom(t, after) {
      let lo = 0, hi = this.count;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        const m = this.time(mid);
        if (m < t || (after && m === t)) lo = mid + 1; else hi = mid;
      }
      return lo;
    }

    snapshot() {
      const order = Array.from({ length: this.count }, (_, k) => this.at(k));
      return {
        scan: this.scan, columns: this.columns, units: this.units, interval: this.interval, gaps: this.gaps,
        received: this.received, missed: view.missed,
        index: order.map((p) => this.index[p]),
        values: this.values.map((v) => order.map((p) => v[p])),
      };
    }
  }

  // One strip chart: the columns of one main channel against seconds, in
  // their unit when they share one.
  class Chart {
    constructor(title, columns, names, units) {
      this.columns = columns;
      const shared = new Set(columns.map((c) => units[c]));
      this.unit = shared.size === 1 ? units[columns[0]] : "";
      this.layout = null;  // where the last frame put the axes' labels
      this.element = document.createElement("div");
      this.element.className = "chart";
      const heading = document.createElement("h2");
      const name = document.createElement("span");
      name.textContent = title;
      heading.appendChild(name);
      columns.forEach((c) => {
        const key = document.createElement("span");
        key.className = "key";
        key.style.color = COLOURS[c % COLOURS.length];
        key.textContent = "— " + names[c];
        heading.appendChild(key);
      });
      this.canvas = document.createElement("canvas");
      this.canvas.addEventListener("wheel", (e) => {
        e.preventDefault();
        zoom(e.deltaY > 0 ? 1.25 : 0.8);
      }, { passive: false });
      this.element.append(heading, this.canvas);
    }

    // Draws the scans between t0 and t1 seconds; each of its columns'
    // minimum, maximum, sum and count over them go into `stats`.
    draw(model, t0, t1, stats) {
      const canvas = this.canvas, ratio = window.devicePixelRatio || 1;
      const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
      const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
      if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width;
        canvas.height = height;
      }
      const ctx = canvas.getContext("2d");
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      const w = width / ratio, h = height / ratio;
      ctx.clearRect(0, 0, w, h);
      const from = model.firstFrom(t0, false), to = model.firstFrom(t1, true);
      let lo = Infinity, hi = -Infinity;
      for (const c of this.columns) {
        const v = model.values[c];
        let min = Infinity, max = -Infinity, sum = 0;
        for (let k = from; k < to; k++) {
          const x = v[model.at(k)];
          if (x < min) min = x;
          if (x > max) max = x;
          sum += x;
        }
        stats[c] = { min, max, sum, count: to - from };
        if (min < lo) lo = min;
        if (max > hi) hi = max;
      }
      if (!(hi >= lo)) { lo = -1; hi = 1; }
      if (hi - lo < 1e-6) { lo -= 0.5; hi += 0.5; }
      const pad = (hi - lo) * 0.05;
      lo -= pad; hi += pad;
      ctx.font = FONT;
      const values = ticks(lo, hi, 5);
      const labels = values.values.map((v) => v.toFixed(values.digits) + (this.unit ? " " + this.unit : ""));
      // The widest value label sets the left margin, so that none is cut.
      const left = Math.ceil(Math.max(30, ...labels.map((t) => ctx.measureText(t).width))) + 10;
      const right = 10, top = 8, bottom = 22;
      const px = (t) => left + (t - t0) / (t1 - t0) * (w - left - right);
      const py = (v) => top + (hi - v) / (hi - lo) * (h - top - bottom);
      this.layout = axes(ctx, { w, h, left, right, top, bottom, t0, t1, values: values.values, labels, px, py });
      ctx.save();
      ctx.beginPath();
      ctx.rect(left, top, w - left - right, h - top - bottom);
      ctx.clip();
      for (const c of this.columns) {
        ctx.strokeStyle = COLOURS[c % COLOURS.length];
        ctx.lineWidth = 1.2;
        trace(ctx, model, model.values[c], from, to, px, py);
      }
      ctx.restore();
    }
  }

  // Every scan of the window, several per pixel column drawn as that
  // column's range, so that a spike is never skipped.
  function trace(ctx, model, v, from, to, px, py) {
    ctx.beginPath();
    let column = null, first = 0, low = 0, high = 0, last = 0, started = false;
    const flush = () => {
      if (!started) { ctx.moveTo(column, py(first)); started = true; } else ctx.lineTo(column, py(first));
      if (low !== high) { ctx.lineTo(column, py(low)); ctx.lineTo(column, py(high)); }
      ctx.lineTo(column, py(last));
    };
    for (let k = from; k < to; k++) {
      const x = Math.round(px(model.time(k))), y = v[model.at(k)];
      if (x !== column) {
        if (column !== null) flush();
        column = x; first = low = high = last = y;
      } else {
        if (y < low) low = y;
        if (y > high) high = y;
        last = y;
      }
    }
    if (column !== null) flush();
    ctx.stroke();
  }

  // Round values between lo and hi, about `count` of them, with the digits
  // they need.
  function ticks(lo, hi, count) {
    const raw = (hi - lo) / count, magnitude = Math.pow(10, Math.floor(Math.log10(raw)));
    const n = raw / magnitude;
    const step = magnitude * (n < 1.5 ? 1 : n < 3.5 ? 2 : n < 7.5 ? 5 : 10);
    const values = [];
    for (let v = Math.ceil(lo / step) * step; v <= hi; v += step) values.push(v);
    return { values, digits: Math.max(0, -Math.floor(Math.log10(step))) };
  }

  function line(ctx, x0, y0, x1, y1) {
    ctx.beginPath();
    ctx.moveTo(x0, y0);
    ctx.lineTo(x1, y1);
    ctx.stroke();
  }

  // The grid and its labels; where each label went, in the canvas's
  // pixels: {width, y: [[left, right], ...], x: [[left, right], ...]}.
  function axes(ctx, a) {
    ctx.strokeStyle = "#e3e6ec";
    ctx.fillStyle = "#5b6478";
    ctx.lineWidth = 1;
    ctx.font = FONT;
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    const layout = { width: a.w, left: a.left, y: [], x: [] };
    a.values.forEach((v, k) => {
      const y = Math.round(a.py(v)) + 0.5;
      line(ctx, a.left, y, a.w - a.right, y);
      ctx.fillText(a.labels[k], a.left - 4, y);
      layout.y.push([a.left - 4 - ctx.measureText(a.labels[k]).width, a.left - 4]);
    });
    ctx.textAlign = "left";
    ctx.textBaseline = "top";
    const seconds = ticks(a.t0, a.t1, 8);
    for (const t of seconds.values) {
      const x = Math.round(a.px(t)) + 0.5;
      line(ctx, x, a.top, x, a.h - a.bottom);
      // Centred under its line, but moved inside the canvas at the edges.
      const text = t.toFixed(seconds.digits) + " s", width = ctx.measureText(text).width;
      const start = Math.max(1, Math.min(a.w - 1 - width, x - width / 2));
      ctx.fillText(text, start, a.h - a.bottom + 4);
      layout.x.push([start, start + width]);
    }
    return layout;
  }

  // Charts: one per main channel (the full-scale words of scan type 2 have
  // their own), each with the columns of that channel.
  function chartsFor(model) {
    const groups = new Map();
    model.channels.forEach((channel, c) => {
      const main = /^(\d+)-/.exec(channel);
      const title = main ? "main channel " + main[1] : "full scale";
      if (!groups.has(title)) groups.set(title, []);
      groups.get(title).push(c);
    });
    return Array.from(groups, ([title, cs]) => new Chart(title, cs, model.columns, model.units));
  }

  const model = new Model();
  const view = {
    window: 10, paused: false, pausedAt: 0, dirty: true, charts: [], missed: 0, frames: 0,
    lastData: 0, state: null, formRev: -1, connected: false, silent: 0, stats: [],
    // The values shown belong to the scan drawn; they clear when a start
    // is refused or a new scan signs on, until that scan's data comes.
    cleared: false,
    epoch: "",           // the state, scan and form a message was shown in
    module: "",          // the broker's module shown
  };
  let events = null;
  const timing = [];     // {scan, first, count, arrived, drawn}: epoch milliseconds
  let pending = [];      // blocks received and not yet drawn
  const MESSAGES = ["message", "reading-message", "digital-message"];

  function zoom(factor) {
    const shortest = Math.max(0.05, 20 * (model.interval || 0.001));
    const longest = Math.max(shortest, model.capacity * (model.interval || 0.001));
    view.window = Math.min(longest, Math.max(shortest, view.window * factor));
    $("window").textContent = (view.window < 10 ? view.window.toPrecision(2) : Math.round(view.window)) + " s";
    view.dirty = true;
  }

  function rebuild() {
    const charts = $("charts");
    charts.replaceChildren();
    view.charts = chartsFor(model);
    view.charts.forEach((c) => charts.appendChild(c.element));
    const body = $("last").tBodies[0];
    body.replaceChildren();
    model.columns.forEach((name, c) => {
      const row = body.insertRow();
      row.insertCell().textContent = name;
      row.insertCell().textContent = model.units[c] || "";
      for (let k = 0; k < 4; k++) row.insertCell().className = "value";
    });
    view.stats = [];
    showValues();
    view.dirty = true;
  }

  const shown = (v) => (Number.isFinite(v) ? v.toFixed(6) : "–");

  // Each column's last value and its minimum, maximum and mean over the
  // window the charts show.
  function showValues() {
    const rows = $("last").tBodies[0].rows, at = model.count ? model.at(model.count - 1) : -1;
    for (let c = 0; c < rows.length; c++) {
      const cells = rows[c].cells, s = view.stats[c];
      const known = !view.cleared && at >= 0, window = known && s && s.count;
      cells[2].textContent = known ? shown(model.values[c][at]) : "–";
      cells[3].textContent = window ? shown(s.min) : "–";
      cells[4].textContent = window ? shown(s.max) : "–";
      cells[5].textContent = window ? shown(s.sum / s.count) : "–";
    }
  }

  function clearValues() {
    view.cleared = true;
    showValues();
  }

  function frame() {
    if (view.dirty && view.charts.length) {
      const end = view.paused ? view.pausedAt : model.latestTime();
      const t0 = Math.max(0, end - view.window);
      for (const chart of view.charts) chart.draw(model, t0, t0 + view.window, view.stats);
      view.frames++;
      showValues();
      const drawn = now();
      for (const p of pending) { p.drawn = drawn; timing.push(p); }
      pending = [];
      if (timing.length > TIMING_KEPT) timing.splice(0, timing.length - TIMING_KEPT);
      view.dirty = false;
    }
    requestAnimationFrame(frame);
  }

  function onData(event) {
    const arrived = now();
    const block = JSON.parse(event.data);
    view.missed = block.missed;
    $("missed").textContent = block.missed;
    if (block.scan !== model.scan) return;  // a block of an earlier scan
    model.append(block.first, block.rows);
    view.lastData = arrived;
    view.cleared = false;
    if (view.silent) watchSilence();
    pending.push({ scan: block.scan, first: block.first, count: block.rows.length, arrived, drawn: 0 });
    if (pending.length > TIMING_KEPT) pending.splice(0, pending.length - TIMING_KEPT);
    if (!view.paused) view.dirty = true;
  }

  function fillForm(form) {
    const fields = $("setup").elements;
    for (const [name, value] of Object.entries(form)) {
      const field = fields.namedItem(name);
      if (!field) continue;
      if (field.type === "checkbox") field.checked = !!value; else field.value = value === null ? "" : value;
    }
  }

  const idle = () => view.connected && !!view.state && (view.state.state === "stopped" || view.state.state === "fault");

  // Which controls can be used: none without a connection or a token; the
  // setup and the module's other uses while no scan runs.
  function enableControls() {
    const free = idle() && !viewOnly;
    $("setup-fields").disabled = !free;
    $("start").disabled = !free;
    $("stop").disabled = !view.connected || viewOnly || idle();
    $("digital-fields").disabled = !free;
    $("reading-fields").disabled = !free;
    $("download").disabled = !view.connected || viewOnly || !view.state || !view.state.scan;
  }

  // The state badge: a scan that has sent nothing for a while is a
  // warning, whatever the server last said.
  function showState() {
    const badge = $("state"), s = view.state;
    if (broker && !view.module) {
      badge.textContent = "no modules";
      badge.className = "state stopped";
      $("cause").textContent = "no module has published on " + broker + " yet";
    } else if (!view.connected) {
      badge.textContent = "no connection";
      badge.className = "state fault";
      $("cause").textContent = "the monitor's server does not answer; the page tries again";
    } else if (s.state === "scanning" && view.silent) {
      badge.textContent = "no scans";
      badge.className = "state warning";
      $("cause").textContent = "no scans for " + view.silent.toFixed(0) + " s";
    } else {
      badge.textContent = s.state;
      badge.className = "state " + s.state.replace(" ", "-");
      $("cause").textContent = s.cause;
    }
    enableControls();
  }

  function onState(event) {
    const s = JSON.parse(event.data);
    if (!view.state || s.state !== view.state.state) view.stateSince = now();
    view.state = s;
    view.connected = true;
    if (s.scan !== model.scan && s.state === "scanning") {
      model.reset(s.scan, s.columns, s.channels, s.units, s.interval);
      view.paused = false;
      view.cleared = false;
      $("pause").textContent = "Pause";
      rebuild();
    } else if (!view.charts.length && s.columns.length) {
      model.reset(model.scan, s.columns, s.channels, s.units, s.interval);  // empty charts until a scan starts
      rebuild();
    }
    if (s.state === "signing on") clearValues();
    if (s.form_rev !== view.formRev) {
      view.formRev = s.form_rev;
      fillForm(s.form);
    }
    // A message answers what was asked in the state it was asked in.
    const epoch = [s.state, s.scan, s.form_rev].join(" ");
    if (epoch !== view.epoch) {
      view.epoch = epoch;
      for (const id of MESSAGES) say(id, "", false);
    }
    $("rate").textContent = s.state === "scanning" ? s.rate.toFixed(1) : "–";
    $("interval").textContent = s.interval ? (s.interval * 1000).toFixed(4) + " ms" : "–";
    $("taken").textContent = s.taken;
    $("backlog").textContent = s.backlog;
    $("dropped").textContent = s.dropped;
    $("scan-log").textContent = s.scan_log ? s.scan_log.split("/").pop() : "none";
    $("scan-log").title = s.scan_log;
    $("port").textContent = broker ? s.module : "COM" + (s.port + 1);
    showState();
  }

  // A scan that has gone quiet shows it before the driver gives up on it.
  function watchSilence() {
    const s = view.state;
    let silent = 0;
    if (s && s.state === "scanning" && s.interval) {
      const quiet = (now() - Math.max(view.lastData, view.stateSince || 0)) / 1000;
      if (quiet > Math.max(2, 3 * s.interval)) silent = quiet;
    }
    if (silent || view.silent) {
      view.silent = silent;
      if (view.connected) showState();
    }
  }

  async function send(path, body) {
    const answer = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-QX40-Token": token },
      body: JSON.stringify(body || {}),
    });
    if (!answer.ok) {
      const result = await answer.json().catch(() => ({}));
      throw new Error(result.error || "the server answered " + answer.status);
    }
    return answer;
  }

  const post = (path, body) => send(path, body).then((answer) => answer.json());

  // One message at a time: a new one replaces any other.
  function say(id, text, error) {
    for (const other of MESSAGES) {
      if (other === id || text) {
        $(other).textContent = other === id ? text : "";
        $(other).className = other === id && error ? "error" : "";
      }
    }
  }

  function formFields() {
    const fields = {};
    for (const field of $("setup").elements) {
      if (!field.name) continue;
      fields[field.name] = field.type === "checkbox" ? field.checked : field.value;
    }
    return fields;
  }

  // The current scan as CSV, from what the server keeps of it.
  async function download() {
    const answer = await send("/download", { scan: view.state.scan });
    const blob = await answer.blob();
    const name = /filename="([^"]+)"/.exec(answer.headers.get("Content-Disposition") || "");
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = name ? name[1] : "scan.csv";
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    return link.download;
  }

  function connect() {
    if (broker && !view.module) return;
    events = new EventSource(broker ? "/events?module=" + encodeURIComponent(view.module) : "/events");
    events.addEventListener("state", onState);
    events.addEventListener("data", onData);
    events.onerror = () => {
      view.connected = false;
      showState();
    };
  }

  // Another module: its own scans from the start of its stream.
  function pick(name) {
    if (events) events.close();
    view.module = name;
    view.state = null;
    view.connected = false;
    view.missed = 0;
    model.reset(0, [], [], [], null);
    pending = [];
    rebuild();
    showState();
    connect();
  }

  // The broker's modules, as the server has heard of them.
  async function listModules() {
    const answer = await fetch("/state");
    if (!answer.ok) return;
    const modules = (await answer.json()).modules;
    const select = $("module"), names = Object.keys(modules);
    for (const name of names) {
      let option = Array.from(select.options).find((o) => o.value === name);
      if (!option) {
        option = new Option(name, name);
        select.add(option);
      }
      option.textContent = name + " (" + modules[name] + ")";
    }
    if (!view.module && names.length) {
      select.value = names[0];
      pick(names[0]);
    }
  }

  $("setup").addEventListener("submit", (e) => {
    e.preventDefault();
    say("message", "starting…", false);
    post("/start", formFields()).then(() => say("message", "", false), (err) => {
      clearValues();
      say("message", err.message, true);
    });
  });
  $("stop").addEventListener("click", () => {
    post("/stop").then(() => say("message", "", false), (err) => say("message", err.message, true));
  });
  // The interval and the scan rate say the same: one of them is given.
  for (const [typed, other] of [["interval", "scan_rate"], ["scan_rate", "interval"]]) {
    $("setup").elements.namedItem(typed).addEventListener("input", () => {
      $("setup").elements.namedItem(other).value = "";
    });
  }
  $("download").addEventListener("click", () => {
    download().then((name) => say("message", "downloaded " + name, false), (err) => say("message", err.message, true));
  });
  $("one-reading").addEventListener("submit", (e) => {
    e.preventDefault();
    say("reading-message", "reading…", false);
    const fields = Object.assign(formFields(), { channel: $("one-reading").elements.namedItem("channel").value });
    post("/reading", fields).then((r) => {
      $("reading").textContent = r.channel + ": " + r.value.toFixed(6) + " " + r.unit;
      say("reading-message", "", false);
    }, (err) => say("reading-message", err.message, true));
  });
  $("digital").addEventListener("submit", (e) => {
    e.preventDefault();
    post("/digital-out", { value: $("digital").elements.namedItem("value").value }).then(
      (r) => say("digital-message", "sent " + r.value, false), (err) => say("digital-message", err.message, true));
  });
  $("read-digin").addEventListener("click", () => {
    post("/digital-in").then((r) => {
      $("digin").textContent = r.value + " (0b" + r.value.toString(2).padStart(8, "0") + ")";
      say("digital-message", "", false);
    }, (err) => say("digital-message", err.message, true));
  });
  $("pause").addEventListener("click", () => {
    view.paused = !view.paused;
    view.pausedAt = model.latestTime();
    $("pause").textContent = view.paused ? "Resume" : "Pause";
    view.dirty = true;
  });
  $("zoom-in").addEventListener("click", () => zoom(0.5));
  $("zoom-out").addEventListener("click", () => zoom(2));
  window.addEventListener("resize", () => { view.dirty = true; });
  $("view-only").hidden = !viewOnly || !!broker;
  $("broker-only").hidden = !broker;
  $("picker").hidden = !broker;
  if (broker) {
    $("port-name").textContent = "module";
    $("module").addEventListener("change", () => pick($("module").value));
    const look = () => listModules().catch(() => {});
    look();
    setInterval(look, 1000);
  }

  // For whoever looks at the page from outside (the tests, the bench).
  window.monitor = { model, view, timing };
  enableControls();
  if (broker) showState();
  connect();
  setInterval(watchSilence, 500);
  requestAnimationFrame(frame);
})();

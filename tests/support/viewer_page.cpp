// The viewer page: joins a device through the local gateway's signalling, shows its screen, sends touches,
// wheel scrolls, keys and text on the "control" channel in the device's wire format, and posts what it measured
// (frames decoded, time to first frame, capture-to-display latency from the time strip the emulator draws, the
// browser's own fps, bitrate and codec, and the sender's reports as the browser took them). Without a size in its address it asks the device for its native
// size fitted to the picture's place on the page; it joins again when the device comes back after leaving.
#include "local_gateway.h"

namespace nolvo::testing {

// The text is built on the first call and every caller gets the same string by reference; C++
// initialises a function-local static once even when threads race for it. Nothing is filled in
// here: the script reads the device, size, frame rate and codec from the address and the gateway
// from location.host, so one text serves all viewers. Being a raw literal, it starts directly at
// the doctype, and the backslashes in the script reach the browser as written. The closing
// parenthesis, delimiter and quote must not appear together inside the page.
const std::string& ViewerPage() {
  // connect() opens the socket, then prepare() makes the peer connection and its offer; local
  // candidates collect in pendingIce until offer() has sent the offer on stream/ready. restart()
  // replaces ws and pc before joining again, and the handlers compare their own socket or
  // connection with the current one, so late events of an old session are ignored. While the
  // device is not listed the pause grows from 500 ms to 1000, 2000, 4000 and then 5000; an opened
  // socket resets it. start() stays at the end of the script, because connect() assigns variables
  // declared with let further down.
  static const std::string page = R"PAGE(<!doctype html>
<html><head><meta charset="utf-8"><title>nolvo viewer</title>
<style>
 body { margin: 0; background: #111; color: #ddd; font: 14px system-ui, sans-serif; display: flex; gap: 16px; padding: 12px; }
 #screen { height: 88vh; width: auto; background: #000; cursor: crosshair; touch-action: none; }
 #side { display: flex; flex-direction: column; gap: 8px; min-width: 220px; max-width: 320px; }
 #figures { font: 13px ui-monospace, monospace; color: #9f9; white-space: pre; }
 button { padding: 6px 10px; }
 pre { white-space: pre-wrap; font-size: 12px; }
</style></head>
<body>
<video id="screen" autoplay muted playsinline></video>
<div id="side">
 <div id="title"></div>
 <div id="figures">-</div>
 <pre id="timeline"></pre>
 <div><button id="home">Home</button> <button id="back">Back</button> <button id="recents">Recents</button></div>
 <label>Codec <select id="codec"><option value="h264">H.264</option><option value="h265">H.265</option></select></label>
 <div id="codecNote"></div>
 <div>Type here or anywhere on the page; the text goes to the device.</div>
 <pre id="status">connecting…</pre>
</div>
<script>
'use strict';
const q = new URLSearchParams(location.search);
const device = q.get('device') || '';
const want = { width: +(q.get('width') || 0), height: +(q.get('height') || 0), fps: +(q.get('fps') || 30),
               codec: (q.get('codec') || 'h264').toLowerCase() === 'h265' ? 'h265' : 'h264' };
const video = document.getElementById('screen');
const statusEl = document.getElementById('status');
const figuresEl = document.getElementById('figures');
const codecEl = document.getElementById('codec');
document.getElementById('title').textContent = 'Device ' + device;
const t0 = performance.now();
let ws, pc, control, sessionId = '', firstFrameMs = -1, framesDecoded = 0, lastEvent = '';
let connects = 0, framesThisConnect = 0, retryTimer = 0, retryDelay = 500, info = null;
const figures = { fps: 0, kbps: 0, codec: '', lastBytes: 0, lastAt: 0, packetsReceived: 0, remoteOutbound: null,
                  freezeCount: 0, packetsLost: 0 };
const latencies = [];
let inputsSent = 0;
// When each step of the first connection happened (ms from the page's start), and how its ICE went: where the
// time to the first frame goes.
const marks = {};
let iceInfo = null;
function mark(name) {
  if (connects <= 1 && !(name in marks)) {
    marks[name] = Math.round(performance.now() - t0);
    showTimeline();
  }
}
// The click that opened this page (the device list keeps its time for the next page of the tab): the timeline
// starts there, so the navigation and the page's own load count too.
const clickedAt = (() => {
  try {
    const v = +sessionStorage.getItem('nolvo.clickedAt');
    sessionStorage.removeItem('nolvo.clickedAt');
    return v > 0 && v <= performance.timeOrigin + t0 && performance.timeOrigin + t0 - v < 60000 ? v : 0;
  } catch (e) { return 0; }
})();
const fromClick = clickedAt ? { navigation: Math.round(performance.timeOrigin - clickedAt),
                                pageStart: Math.round(performance.timeOrigin + t0 - clickedAt) } : null;
// The steps to the first picture, each with its time from the click (or the page's start) and its own length.
const timelineSteps = [['wsOpen', 'gateway connected'], ['admitted', 'admitted'], ['ready', 'stream ready'],
  ['offerSent', 'offer sent'], ['answer', 'answer received'], ['iceConnected', 'ICE connected'],
  ['dtlsConnected', 'DTLS done'], ['firstPacket', 'first RTP packet'], ['firstFrame', 'first picture']];
function showTimeline() {
  const el = document.getElementById('timeline');
  if (!el) return;
  const base = fromClick ? fromClick.pageStart : 0;
  const rows = [fromClick ? 'from the click:' : 'from the page start:'];
  let prev = 0;
  if (fromClick) {
    rows.push(`${String(fromClick.navigation).padStart(5)} ms  +${fromClick.navigation}  navigation`);
    rows.push(`${String(base).padStart(5)} ms  +${base - fromClick.navigation}  page loaded`);
    prev = base;
  }
  for (const [k, label] of timelineSteps) {
    if (!(k in marks)) continue;
    const at = base + marks[k];
    rows.push(`${String(at).padStart(5)} ms  +${at - prev}  ${label}`);
    prev = at;
  }
  el.textContent = rows.join('\n');
}
async function iceSummary() {
  const stats = await pc.getStats();
  // The pair in use is the transport's selected one: media can flow on it before the nomination has completed.
  let pairs = 0, chosen = null, selected = null;
  stats.forEach((s) => {
    if (s.type === 'transport' && s.selectedCandidatePairId) selected = s.selectedCandidatePairId;
    if (s.type !== 'candidate-pair') return;
    pairs++;
    if (s.nominated && s.state === 'succeeded' && !chosen) chosen = s;
  });
  if (selected && stats.get(selected)) chosen = stats.get(selected);
  const cand = (id) => { const c = id && stats.get(id); return c ? c.candidateType + '/' + c.protocol : ''; };
  return chosen ? { pairs, local: cand(chosen.localCandidateId), remote: cand(chosen.remoteCandidateId),
                    requestsSent: chosen.requestsSent, rttMs: Math.round((chosen.currentRoundTripTime || 0) * 1000) }
                : { pairs };
}

function log(s) { lastEvent = s; render(); }
function render() {
  statusEl.textContent = `session ${sessionId}\nframes ${framesDecoded} (${video.videoWidth}x${video.videoHeight})\n` +
    `first frame ${firstFrameMs >= 0 ? firstFrameMs.toFixed(0) + ' ms' : '-'}\n` +
    `latency p50 ${pct(0.5)} ms, p95 ${pct(0.95)} ms\ninputs sent ${inputsSent}\n${lastEvent}`;
}
function pct(p) {
  if (!latencies.length) return '-';
  const s = latencies.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * (s.length - 1)))].toFixed(1);
}
function signal(method, params) { if (ws && ws.readyState === 1) ws.send(JSON.stringify({ method, params: params || {} })); }

// The codecs this browser can receive; a codec it lacks cannot be picked.
function codecsOf(kind) {
  const caps = (window.RTCRtpReceiver && RTCRtpReceiver.getCapabilities) ? RTCRtpReceiver.getCapabilities('video') : null;
  return caps ? caps.codecs.filter((c) => c.mimeType.toLowerCase() === 'video/' + kind) : [];
}
// Read when the first peer connection is made, after the gateway socket is opened: the browser's first look at
// its WebRTC capabilities can hold this thread a while, and the gateway and the device can go on meanwhile.
let receivable = null;
function readCodecs() {
  if (receivable) return;
  receivable = { h264: codecsOf('h264').length > 0, h265: codecsOf('h265').length > 0 };
  for (const o of codecEl.options) o.disabled = !receivable[o.value];
  if (!receivable.h265) document.getElementById('codecNote').textContent = 'H.265: this browser cannot decode it';
  if (!receivable[want.codec]) want.codec = 'h264';
  codecEl.value = want.codec;
}
codecEl.value = want.codec;
codecEl.onchange = () => {
  want.codec = codecEl.value;
  q.set('codec', want.codec);
  history.replaceState(null, '', '?' + q.toString());
  restart('codec ' + want.codec);
};

// The device's native size fitted to where the picture shows (its height is 88% of the window's, beside the
// panel) in device pixels of this screen, at most 1080 wide; even sides, as encoders want.
function fittedSize() {
  const nw = info && info.width > 0 ? info.width : 1170, nh = info && info.height > 0 ? info.height : 2532;
  const dpr = window.devicePixelRatio || 1;
  const boxW = Math.max(160, window.innerWidth - 260) * dpr, boxH = Math.max(160, window.innerHeight * 0.88) * dpr;
  const s = Math.min(1, boxW / nw, boxH / nh, 1080 / nw);
  const even = (v) => Math.max(2, 2 * Math.round(v / 2));
  return { width: even(nw * s), height: even(nh * s) };
}
async function deviceInfo() {
  try {
    const r = await fetch('/devices', { cache: 'no-store' });
    const list = await r.json();
    return list.find((d) => d.id === device) || null;
  } catch (e) { return null; }
}
function showInfo() {
  if (!info) return;
  const os = info.platform === 'ios' ? 'iOS' : info.platform;
  document.getElementById('title').textContent = `${info.name || device} · ${info.kind || '?'} · ${os || '?'}`;
}

async function start() {
  if (want.width > 0 || want.height > 0) {
    connect(want);
    deviceInfo().then((d) => { info = d; showInfo(); });
    return;
  }
  info = await deviceInfo();
  showInfo();
  connect(fittedSize());
}

function connect(size) {
  clearTimeout(retryTimer);
  connects++; framesThisConnect = 0; sessionId = '';
  const dims = (size.width ? '&width=' + size.width : '') + (size.height ? '&height=' + size.height : '');
  const sock = new WebSocket(`ws://${location.host}/viewer?device=${encodeURIComponent(device)}${dims}&fps=${want.fps}`);
  ws = sock;
  // After the socket: a browser's first peer connection can hold this thread for a while, and the gateway and
  // the device can admit the viewer and start its stream meanwhile.
  prepared = prepare();
  sock.onmessage = async (ev) => {
    if (sock !== ws) return;
    const m = JSON.parse(ev.data), p = m.params || {};
    try {
      if (m.method === 'session') { sessionId = p.sessionId; mark('admitted'); log('admitted'); }
      else if (m.method === 'stream/ready') { mark('ready'); await offer(); }
      else if (m.method === 'webrtc/answer') {
        mark('answer');
        await pc.setRemoteDescription({ type: 'answer', sdp: p.sdp });
        mark('answerSet');
        watchDTLS(pc);
        log('answered');
      } else if (m.method === 'webrtc/ice') {
        mark('firstRemoteCandidate');
        if (pc && p.candidate) await pc.addIceCandidate({ candidate: p.candidate, sdpMid: p.sdpMid, sdpMLineIndex: p.sdpMLineIndex });
      } else if (m.method === 'device/left') {
        restart('device left; waiting for it to come back');
      } else if (m.method === 'stream/error' || m.method === 'stream/stopped') {
        log(m.method + ': ' + (p.error || p.reason) + (p.message ? ' — ' + p.message : ''));
        report({ event: m.method, code: p.error || p.reason });
        if (m.method === 'stream/stopped') restart('stream stopped (' + (p.reason || '?') + '); joining again');
      }
    } catch (e) { log('error: ' + e); }
  };
  sock.onopen = () => { retryDelay = 500; mark('wsOpen'); };
  sock.onclose = () => { if (sock === ws) restart('gateway connection closed; joining again'); };
}

// Ends this session and joins again once the device is listed (after a growing pause while it is not).
function restart(why) {
  log(why);
  const old = ws;
  ws = null;
  if (old) { old.onclose = null; old.close(); }
  if (pc) { pc.close(); pc = null; }
  control = null;
  clearTimeout(retryTimer);
  retryTimer = setTimeout(async function again() {
    const d = await deviceInfo();
    if (!d) {
      retryDelay = Math.min(5000, retryDelay * 2);
      retryTimer = setTimeout(again, retryDelay);
      return;
    }
    info = d; showInfo();
    connect(want.width > 0 || want.height > 0 ? want : fittedSize());
  }, retryDelay);
}

// The peer connection and its offer are made while the gateway admits the viewer, so the offer goes out the
// moment the device's stream is ready. Candidates wait for the offer: the session takes them only after it.
let prepared = null, offerSent = false, pendingIce = [], transceiver = null;
// The DTLS transport exists once the answer is set; its handshake ends before the peer connection reports connected.
function watchDTLS(conn) {
  const t = transceiver && transceiver.receiver.transport;
  if (!t) return;
  const check = () => { if (conn === pc && t.state === 'connected') mark('dtlsConnected'); };
  t.addEventListener('statechange', check);
  check();
}
function prepare() {
  offerSent = false; pendingIce = [];
  readCodecs();
  mark('codecsRead');
  const conn = new RTCPeerConnection({ iceServers: [] });
  pc = conn;
  mark('pcMade');
  control = conn.createDataChannel('control', { negotiated: true, id: 1, ordered: true });
  control.binaryType = 'arraybuffer';
  conn.createDataChannel('hover', { negotiated: true, id: 2, ordered: false, maxRetransmits: 0 });
  const tr = conn.addTransceiver('video', { direction: 'recvonly' });
  // Only the chosen codec (and its retransmission format) is offered, so the device encodes that one.
  const chosen = codecsOf(want.codec);
  if (chosen.length && tr.setCodecPreferences) tr.setCodecPreferences(chosen.concat(codecsOf('rtx')));
  conn.ontrack = (e) => {
    mark('track');
    // A received track is muted until its first packet arrives.
    if (e.track.muted) e.track.addEventListener('unmute', () => { if (conn === pc) mark('firstPacket'); }, { once: true });
    else mark('firstPacket');
    video.srcObject = new MediaStream([e.track]);
  };
  transceiver = tr;
  conn.oniceconnectionstatechange = () => {
    if (conn === pc && conn.iceConnectionState === 'checking') mark('iceChecking');
    if (conn === pc && conn.iceConnectionState === 'connected') mark('iceConnected');
  };
  conn.onicecandidate = (e) => {
    if (!e.candidate || conn !== pc) return;
    mark('firstLocalCandidate');
    const c = { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid || '', sdpMLineIndex: e.candidate.sdpMLineIndex || 0 };
    if (offerSent) signal('webrtc/ice', c); else pendingIce.push(c);
  };
  conn.onconnectionstatechange = () => {
    if (conn !== pc) return;
    if (conn.connectionState === 'connected') mark('connected');
    log('peer ' + conn.connectionState);
    if (conn.connectionState === 'failed') restart('peer connection failed; joining again');
  };
  return conn.createOffer().then(async (o) => { await conn.setLocalDescription(o); mark('offerMade'); return o; });
}
async function offer() {
  if (!prepared || offerSent) { if (pc) pc.close(); prepared = prepare(); }
  const o = await prepared;
  signal('webrtc/offer', { sdp: o.sdp });
  mark('offerSent');
  offerSent = true;
  for (const c of pendingIce) signal('webrtc/ice', c);
  pendingIce = [];
  log('offer sent');
}

// The browser's own figures, once a second: frames per second shown, bitrate received, codec.
async function updateFigures() {
  if (!pc) return;
  let inbound = null, remote = null, codecs = new Map();
  (await pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
    if (s.type === 'remote-outbound-rtp' && s.kind === 'video') remote = s;
    if (s.type === 'codec') codecs.set(s.id, s);
  });
  if (!inbound) return;
  // The sender's own account from its sender reports, beside what arrived.
  figures.packetsReceived = inbound.packetsReceived || 0;
  figures.freezeCount = inbound.freezeCount || 0;
  figures.packetsLost = inbound.packetsLost || 0;
  figures.remoteOutbound = remote ? { packetsSent: remote.packetsSent, bytesSent: remote.bytesSent,
                                      reportsSent: remote.reportsSent, remoteTimestamp: remote.remoteTimestamp }
                                  : null;
  const now = performance.now();
  if (figures.lastAt && inbound.bytesReceived >= figures.lastBytes) {
    figures.kbps = (inbound.bytesReceived - figures.lastBytes) * 8 / (now - figures.lastAt);
  }
  figures.lastBytes = inbound.bytesReceived; figures.lastAt = now;
  figures.fps = inbound.framesPerSecond || 0;
  const c = codecs.get(inbound.codecId);
  figures.codec = c ? c.mimeType.replace('video/', '') : '';
  figuresEl.textContent = `${video.videoWidth}x${video.videoHeight} ${figures.codec || '-'}\n` +
    `${figures.fps.toFixed(0)} fps  ${figures.kbps.toFixed(0)} kbit/s\nglass-to-glass ${pct(0.5)} ms (p50)`;
}
setInterval(() => { updateFigures().catch(() => {}); }, 1000);

// The capture time the emulator draws as 64 black/white blocks across the top rows.
const canvas = document.createElement('canvas');
const ctx2d = canvas.getContext('2d', { willReadFrequently: true });
function readStrip() {
  const w = video.videoWidth, h = video.videoHeight;
  // Block i spans [i*w/64, (i+1)*w/64) at any scale; row 2 lies inside the strip.
  const sh = 4;
  if (Math.floor(w / 64) < 2 || h < sh) return null;
  canvas.width = w; canvas.height = sh;
  ctx2d.drawImage(video, 0, 0, w, sh, 0, 0, w, sh);
  const px = ctx2d.getImageData(0, 0, w, sh).data;
  let v = 0n;
  for (let i = 0; i < 64; i++) {
    const x = Math.floor((2 * i + 1) * w / 128), y = 2, o = (y * w + x) * 4;
    const luma = 0.299 * px[o] + 0.587 * px[o + 1] + 0.114 * px[o + 2];
    v = (v << 1n) | (luma > 125 ? 1n : 0n);
  }
  return v;
}
function onFrame(now, meta) {
  framesDecoded++;
  framesThisConnect++;
  if (firstFrameMs < 0) {
    firstFrameMs = performance.now() - t0;
    mark('firstFrame');
    const conn = pc;
    iceSummary().then((i) => { if (conn === pc) iceInfo = i; }).catch(() => {})
      .finally(() => report({ event: 'first_frame' }));
  }
  if (framesDecoded % 3 === 0) {
    const us = readStrip();
    const nowUs = BigInt(Math.round((performance.timeOrigin + performance.now()) * 1000));
    if (us !== null && us > 0n && nowUs >= us && nowUs - us < 10000000n) {
      latencies.push(Number(nowUs - us) / 1000);
      if (latencies.length > 600) latencies.shift();
    }
  }
  render();
  video.requestVideoFrameCallback(onFrame);
}
video.requestVideoFrameCallback(onFrame);

function report(extra) {
  const r = video.getBoundingClientRect();
  const body = Object.assign({
    device, sessionId, framesDecoded, firstFrameMs, width: video.videoWidth, height: video.videoHeight,
    latencyP50: latencies.length ? +pct(0.5) : -1, latencyP95: latencies.length ? +pct(0.95) : -1,
    latencySamples: latencies.length, inputsSent, rect: { x: r.x, y: r.y, w: r.width, h: r.height },
    connects, framesThisConnect, fps: figures.fps, kbps: figures.kbps, codec: figures.codec,
    packetsReceived: figures.packetsReceived, remoteOutbound: figures.remoteOutbound,
    freezeCount: figures.freezeCount, packetsLost: figures.packetsLost,
    codecChoice: want.codec, receivable, dpr: window.devicePixelRatio || 1,
    window: { w: window.innerWidth, h: window.innerHeight }, marks, ice: iceInfo, fromClick,
    firstFrameFromClickMs: fromClick && firstFrameMs >= 0 ? Math.round(fromClick.pageStart + firstFrameMs) : -1,
    startedAt: performance.timeOrigin + t0  // wall-clock ms of the marks' zero, to line them up with logs
  }, extra || {});
  fetch('/report', { method: 'POST', body: JSON.stringify(body) }).catch(() => {});
}
setInterval(() => report({ event: 'tick' }), 1000);
setInterval(() => signal('webrtc/keepAlive', {}), 10000);

// --- control channel messages (little-endian except the big-endian pointer id) ---
function sendBytes(buf) { if (control && control.readyState === 'open') { control.send(buf); inputsSent++; render(); } }
function key(code) {
  const b = new DataView(new ArrayBuffer(14));
  b.setUint8(0, 0); b.setUint8(1, 0); b.setInt32(2, code, true);
  sendBytes(b.buffer);
}
function text(s) {
  const bytes = new TextEncoder().encode(s);
  const b = new Uint8Array(5 + bytes.length);
  b[0] = 1; new DataView(b.buffer).setInt32(1, bytes.length, true); b.set(bytes, 5);
  sendBytes(b.buffer);
}
function videoPoint(e) {
  const r = video.getBoundingClientRect();
  const x = Math.round((e.clientX - r.left) / r.width * video.videoWidth);
  const y = Math.round((e.clientY - r.top) / r.height * video.videoHeight);
  return { x, y };
}
function touch(action, e) {
  if (!video.videoWidth) return;
  const p = videoPoint(e);
  const b = new DataView(new ArrayBuffer(32));
  b.setUint8(0, 2); b.setUint8(1, action); b.setBigUint64(2, 0n, false);
  b.setInt32(10, p.x, true); b.setInt32(14, p.y, true);
  b.setUint16(18, video.videoWidth, true); b.setUint16(20, video.videoHeight, true);
  sendBytes(b.buffer);
}
function scroll(e) {
  if (!video.videoWidth) return;
  const p = videoPoint(e);
  const clamp = (v) => Math.max(-32768, Math.min(32767, Math.round(v)));
  const b = new DataView(new ArrayBuffer(21));
  b.setUint8(0, 3); b.setInt32(1, p.x, true); b.setInt32(5, p.y, true);
  b.setUint16(9, video.videoWidth, true); b.setUint16(11, video.videoHeight, true);
  b.setInt16(13, clamp(-e.deltaX / 100 * 2048), true); b.setInt16(15, clamp(-e.deltaY / 100 * 2048), true);
  sendBytes(b.buffer);
}
let down = false;
video.addEventListener('pointerdown', (e) => { down = true; video.setPointerCapture(e.pointerId); touch(0, e); e.preventDefault(); });
video.addEventListener('pointermove', (e) => { if (down) touch(2, e); });
video.addEventListener('pointerup', (e) => { if (down) { down = false; touch(1, e); } });
video.addEventListener('wheel', (e) => { scroll(e); e.preventDefault(); }, { passive: false });
document.getElementById('home').onclick = () => key(3);
document.getElementById('back').onclick = () => key(4);
document.getElementById('recents').onclick = () => key(187);
document.addEventListener('keydown', (e) => {
  if (e.key === 'Enter') key(66);
  else if (e.key === 'Backspace') key(67);
  else if (e.key === 'Tab') key(61);
  else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey) text(e.key);
  else return;
  e.preventDefault();
});
start();
render();
</script></body></html>
)PAGE";
  // The byte offsets in the script are a wire format shared with the device: text "hi" is 7 bytes,
  // a type of 1, the length 2 in four little-endian bytes, then the letters. A wheel step of 100
  // becomes -2048, clamped to 16 bits. Touch points are scaled from page to video pixels and sent
  // with the video's size. The time strip is sampled at block centres, highest bit first: at width
  // 1080, block 0 is read at x 8 and block 63 at x 1071. Times in the future or 10 seconds old or
  // more are discarded.
  return page;
}

}  // namespace nolvo::testing

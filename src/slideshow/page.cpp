// The slideshow's single page: inline style and script, no outside resources.
#include "slideshow/internal.h"

namespace vux::slideshow {

// Holds the whole page as one raw string, which ends at the PAGE delimiter. The script fetches
// /api/data, builds one hidden layer per item and waits for a click before go(0). Every slide
// change runs through go, which clears the timers and raises token; callbacks compare their saved
// token, so late events of an earlier slide are ignored. Images advance after delay, media on end,
// on error or after 30 seconds without progress; a pause or refused autoplay clears that stall
// timer. prefetch warms up to three images ahead and unloads media other than the current and
// next.
const char* const kSlideshowPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VUX Slideshow</title>
<style>
html, body { margin: 0; height: 100%; background: #000; overflow: hidden; color: #fff;
  font-family: -apple-system, "Segoe UI", Helvetica, Arial, sans-serif; }
#stage { position: fixed; inset: 0; }
.slide { position: absolute; inset: 0; opacity: 0; transition: opacity 1s ease; visibility: hidden;
  display: flex; align-items: center; justify-content: center; flex-direction: column; }
.slide.active { opacity: 1; visibility: visible; }
.slide.image { background-size: contain; background-repeat: no-repeat; background-position: center; }
.slide video { width: 100%; height: 100%; object-fit: contain; }
.slide .note { font-size: 96px; }
.slide .aname { font-size: 22px; margin: 16px 0; }
.slide audio { width: 50vw; }
#progress { position: fixed; top: 0; left: 0; height: 4px; width: 0;
  background: linear-gradient(90deg, #ff3d9a, #ff9a3d); z-index: 5; }
#caption { position: fixed; bottom: 32px; left: 50%; transform: translateX(-50%); max-width: 70vw;
  padding: 14px 22px; border-radius: 14px; background: rgba(20, 20, 24, 0.55);
  backdrop-filter: blur(12px); -webkit-backdrop-filter: blur(12px); z-index: 5; display: none; }
#caption .fn { font-weight: 600; }
#caption .dt { opacity: 0.75; font-size: 14px; }
#caption .ds { margin-top: 6px; font-size: 15px; }
.zone { position: fixed; top: 0; bottom: 0; width: 33.33%; z-index: 4; }
#zl { left: 0; } #zr { right: 0; }
#start { position: fixed; inset: 0; z-index: 10; background: #000; display: flex; cursor: pointer;
  flex-direction: column; align-items: center; justify-content: center; }
#start .cube { width: 60px; height: 60px; border: 3px solid #fff; animation: spin 3s linear infinite; margin-bottom: 28px; }
#start .go { font-size: 28px; }
#start .by { font-size: 13px; opacity: 0.6; margin-top: 10px; }
@keyframes spin { from { transform: rotate3d(1, 1, 0, 0deg); } to { transform: rotate3d(1, 1, 0, 360deg); } }
</style>
</head>
<body>
<div id="stage"></div>
<div id="progress"></div>
<div id="caption"><div class="fn"></div><div class="dt"></div><div class="ds"></div></div>
<div class="zone" id="zl"></div><div class="zone" id="zr"></div>
<div id="start"><div class="cube"></div><div class="go">Click anywhere to start</div><div class="by">Powered by VUX</div></div>
<script>
(function () {
  "use strict";
  var STALL_MS = 30000, AHEAD = 3, TAIL_S = 15;
  var items = [], delay = 5000, metadata = false, layers = [], cur = -1, token = 0;
  var timer = null, stall = null, frozen = false, prefetched = {};
  var stage = document.getElementById("stage"), bar = document.getElementById("progress");
  var cap = document.getElementById("caption");
  var key = new URLSearchParams(location.search).get("key");

  function withKey(u) { return key ? u + (u.indexOf("?") < 0 ? "?" : "&") + "key=" + encodeURIComponent(key) : u; }

  function build() {
    items.forEach(function (it) {
      var d = document.createElement("div");
      d.className = "slide " + it.type;
      if (it.type === "image") {
        d.dataset.bg = "url('" + it.url.replace(/'/g, "%27") + "')";
      } else if (it.type === "video") {
        var v = document.createElement("video");
        v.controls = true; v.playsInline = true; v.preload = "none";
        d.appendChild(v);
      } else {
        var n = document.createElement("div"); n.className = "note"; n.textContent = "\u266A";
        var t = document.createElement("div"); t.className = "aname"; t.textContent = it.filename;
        var a = document.createElement("audio"); a.controls = true; a.preload = "none";
        d.appendChild(n); d.appendChild(t); d.appendChild(a);
      }
      stage.appendChild(d);
      layers.push(d);
    });
  }

  function mediaOf(i) { return layers[i] ? layers[i].querySelector("video, audio") : null; }
  function load(i) {
    var m = mediaOf(i);
    if (m && !m.getAttribute("src")) { m.preload = "auto"; m.src = items[i].url; m.load(); }
    var l = layers[i];
    if (l && l.dataset.bg && !l.style.backgroundImage) l.style.backgroundImage = l.dataset.bg;
  }
  function unload(i) {
    var m = mediaOf(i);
    if (m && m.getAttribute("src")) { m.pause(); m.removeAttribute("src"); m.load(); }
  }
  function next(i) { return (i + 1) % items.length; }
  function prev(i) { return (i - 1 + items.length) % items.length; }

  function clearTimers() {
    if (timer) { clearTimeout(timer); timer = null; }
    if (stall) { clearTimeout(stall); stall = null; }
  }
  function armStall(t) {
    if (stall) clearTimeout(stall);
    stall = setTimeout(function () { if (t === token) go(next(cur)); }, STALL_MS);
  }
  function bufferNext() { if (items.length > 1) load(next(cur)); }

  function prefetch() {
    var n = Math.min(AHEAD, items.length - 1);
    for (var k = 1, i = cur; k <= n; k++) {
      i = next(i);
      if (items[i].type === "image" && !prefetched[i]) { prefetched[i] = true; var img = new Image(); img.src = items[i].url; }
    }
    for (var j = 0; j < items.length; j++) {
      if (j !== cur && j !== next(cur)) unload(j);
    }
  }

  function caption(it) {
    if (!metadata || !(it.filename || it.desc || it.date)) { cap.style.display = "none"; return; }
    var when = it.date;
    if (when) { var d = new Date(when); if (!isNaN(d.getTime())) when = d.toLocaleDateString(); }
    cap.querySelector(".fn").textContent = it.filename || "";
    cap.querySelector(".dt").textContent = when || "";
    cap.querySelector(".ds").textContent = it.desc || "";
    cap.style.display = "block";
  }

  function runBar(ms) {
    bar.style.transition = "none"; bar.style.width = "0";
    void bar.offsetWidth;
    bar.style.transition = "width " + ms + "ms linear"; bar.style.width = "100%";
  }

  function go(i) {
    clearTimers();
    frozen = false;
    if (cur >= 0 && layers[cur]) {
      layers[cur].classList.remove("active");
      var old = mediaOf(cur); if (old) old.pause();
    }
    cur = i;
    var t = ++token, it = items[i], l = layers[i];
    load(i);
    l.classList.add("active");
    caption(it);
    prefetch();
    if (it.type === "image") {
      runBar(delay);
      timer = setTimeout(function () { if (t === token) go(next(cur)); }, delay);
      bufferNext();
      return;
    }
    bar.style.transition = "none"; bar.style.width = "0";
    var m = mediaOf(i), nextArmed = false;
    var advance = function () { if (t === token) go(next(cur)); };
    var maybeBuffer = function () {
      if (t !== token || nextArmed) return;
      if (m.duration && m.duration - m.currentTime <= TAIL_S) { nextArmed = true; bufferNext(); }
    };
    m.onended = advance;
    m.onerror = advance;
    m.oncanplaythrough = function () { if (t === token && !nextArmed) { nextArmed = true; bufferNext(); } };
    m.ontimeupdate = function () {
      if (t !== token) return;
      if (m.duration) bar.style.width = (100 * m.currentTime / m.duration) + "%";
      if (!m.paused) armStall(t);
      maybeBuffer();
    };
    m.onprogress = function () { if (t === token && !m.paused) armStall(t); };
    m.onpause = function () { if (t === token && !m.ended && stall) { clearTimeout(stall); stall = null; } };
    m.onplay = function () { if (t === token) armStall(t); };
    m.currentTime = 0;
    armStall(t);
    var p = m.play();
    // A refused autoplay waits for the user; it does not advance.
    if (p && p.catch) p.catch(function () { if (t === token && stall) { clearTimeout(stall); stall = null; } });
  }

  function togglePause() {
    var it = items[cur];
    if (!it) return;
    if (it.type !== "image") {
      var m = mediaOf(cur);
      if (m.paused) m.play(); else m.pause();
      return;
    }
    if (frozen) { go(next(cur)); return; }
    frozen = true;
    clearTimers();
    var w = getComputedStyle(bar).width;
    bar.style.transition = "none"; bar.style.width = w;
  }

  function fullscreen() {
    if (document.fullscreenElement) { document.exitFullscreen(); }
    else if (document.documentElement.requestFullscreen) { document.documentElement.requestFullscreen().catch(function () {}); }
  }

  document.addEventListener("keydown", function (e) {
    if (cur < 0) return;
    if (e.key === "ArrowRight") go(next(cur));
    else if (e.key === "ArrowLeft") go(prev(cur));
    else if (e.key === " ") { e.preventDefault(); togglePause(); }
    else if (e.key === "f" || e.key === "F") fullscreen();
  });
  document.getElementById("zl").onclick = function () { if (cur >= 0) go(prev(cur)); };
  document.getElementById("zr").onclick = function () { if (cur >= 0) go(next(cur)); };

  fetch(withKey("/api/data"), { credentials: "same-origin" }).then(function (r) { return r.json(); }).then(function (d) {
    items = d.items || [];
    delay = d.delay > 0 ? d.delay : 5000;
    metadata = !!d.metadata;
    if (!items.length) { document.body.innerHTML = "No media found."; return; }
    build();
    document.getElementById("start").onclick = function () {
      this.style.display = "none";
      if (document.documentElement.requestFullscreen) document.documentElement.requestFullscreen().catch(function () {});
      go(0);
    };
  });
  window.__slideshow = { current: function () { return cur; }, go: go };
})();
</script>
</body>
</html>
)PAGE";

}  // namespace vux::slideshow

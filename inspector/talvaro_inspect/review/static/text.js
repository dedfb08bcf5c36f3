// How the page words what it shows: scores, counts, times, names.

import {shown} from "./escapes.js";
import {labels} from "./site.js";
import {page} from "./state.js";

// A box's score as the detection log wrote it, the same wherever the page
// shows it ("" for a box a reviewer drew).
export function scoreText(box) {
  return box.origin === "added" ? "" : shown(box.score_text);
}

// "breaker 2, junction 1": the labels in the server's order, then any other.
export function countsText(counts) {
  const known = labels();
  const order = known.concat(Object.keys(counts || {}).filter((label) => !known.includes(label)).sort());
  const parts = order.filter((label) => counts && counts[label]).map((label) => shown(label) + " " + counts[label]);
  return parts.length ? parts.join(", ") : "no detections";
}

// "1 box", "3 boxes".
export function boxesText(count) {
  return count === 1 ? "1 box" : count + " boxes";
}

// A frame's time in its video: minutes:seconds.tenths.
export function formatTime(seconds) {
  if (seconds === null || seconds === undefined) return "";
  const whole = Math.floor(seconds);
  const minutes = Math.floor(whole / 60);
  return minutes + ":" + String(whole % 60).padStart(2, "0") + "." + String(Math.floor((seconds - whole) * 10));
}

// A path below the site's folder as the list names it: relative to it.
export function siteName(path) {
  const folder = page.site && page.site.folder ? page.site.folder.replace(/\/$/, "") : null;
  return shown(folder && path.startsWith(folder + "/") ? path.slice(folder.length + 1) : path);
}

// How the page words what it shows: scores, counts, times, names.

import {labels} from "./site.js";
import {page} from "./state.js";

export function scoreText(box) {
  if (box.score_text) return box.score_text;
  if (box.score !== null && box.score !== undefined) return Number(box.score).toFixed(2);
  return "";
}

export function countsText(counts) {
  const parts = [];
  const order = labels().concat(Object.keys(counts || {}).filter((l) => !labels().includes(l)).sort());
  for (const label of order) if (counts && counts[label]) parts.push(label + " " + counts[label]);
  return parts.length ? parts.join(", ") : "no detections";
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
  return folder && path.startsWith(folder + "/") ? path.slice(folder.length + 1) : path;
}

// What the server says of the site: its labels and their colours, the
// server's reviewer; and what the browser keeps for the reviewer (the name
// given, the last label drawn).

import {$} from "./dom.js";
import {page} from "./state.js";

const REVIEWER_KEY = "talvaro-review.reviewer";
const LABEL_KEY = "talvaro-review.last-label";

export function colourOf(label) {
  const colours = (page.site && page.site.colours) || {};
  const colour = colours[label];
  if (typeof colour === "string") return colour;
  if (Array.isArray(colour) && colour.length === 3) {  // blue, green, red
    const [b, g, r] = colour;
    return "#" + [r, g, b].map((c) => Number(c).toString(16).padStart(2, "0")).join("");
  }
  return "#ff00ff";
}

export function labels() {
  return (page.site && page.site.labels) || ["breaker", "mc", "junction", "busway", "transformer", "fan"];
}

export function lastLabel() {
  const kept = localStorage.getItem(LABEL_KEY);
  return kept && labels().includes(kept) ? kept : labels()[0];
}

export function rememberLabel(label) {
  localStorage.setItem(LABEL_KEY, label);
}

// The reviewer's name for a change: none when the server has its own.
export function withReviewer(body) {
  if (page.site && page.site.reviewer) return body;
  const name = $("reviewer-name").value.trim();
  if (name) body.reviewer = name;
  return body;
}

export function hasReviewer() {
  return Boolean(page.site && page.site.reviewer) || Boolean($("reviewer-name").value.trim());
}

// The server's reviewer, or the field for the name, kept by the browser.
export function setUpReviewer() {
  const fixed = page.site.reviewer;
  $("reviewer-fixed").hidden = !fixed;
  $("reviewer-name").hidden = Boolean(fixed);
  if (fixed) {
    $("reviewer-fixed").textContent = fixed;
  } else {
    $("reviewer-name").value = localStorage.getItem(REVIEWER_KEY) || "";
  }
  $("reviewer-name").addEventListener("input",
                                      () => localStorage.setItem(REVIEWER_KEY, $("reviewer-name").value.trim()));
  $("reviewer-name").addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === "Escape") $("reviewer-name").blur();  // back to the keys
  });
}

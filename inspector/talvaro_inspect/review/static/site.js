// What the server says of the site: its labels (the server's table of the
// networks) with their colours and their keys, the server's reviewer; and
// what the browser keeps for the reviewer (the name given, the last label
// drawn).

import {$} from "./dom.js";
import {shown} from "./escapes.js";
import {page} from "./state.js";

const REVIEWER_KEY = "talvaro-review.reviewer";
const LABEL_KEY = "talvaro-review.last-label";
// The keys that relabel, the first label's first.
const LABEL_KEYS = "123456789";
// The colour of a label the server has none for (a detection log's label
// that is none of the networks').
const UNKNOWN_COLOUR = "#ff00ff";

// The labels, in the server's order.
export function labels() {
  return page.site.labels;
}

export function colourOf(label) {
  const colour = page.site.colours[label];
  return typeof colour === "string" ? colour : UNKNOWN_COLOUR;
}

// The labels that have a key, each with its key: [["1", "breaker"], ...].
export function labelKeys() {
  return labels().slice(0, LABEL_KEYS.length).map((label, index) => [LABEL_KEYS[index], label]);
}

// The label of a key (null: the key is no label's).
export function labelOfKey(key) {
  const index = key.length === 1 ? LABEL_KEYS.indexOf(key) : -1;
  return index >= 0 && index < labels().length ? labels()[index] : null;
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
    $("reviewer-fixed").textContent = shown(fixed);
  } else {
    $("reviewer-name").value = localStorage.getItem(REVIEWER_KEY) || "";
  }
  $("reviewer-name").addEventListener("input",
                                      () => localStorage.setItem(REVIEWER_KEY, $("reviewer-name").value.trim()));
  $("reviewer-name").addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === "Escape") $("reviewer-name").blur();  // back to the keys
  });
}

// The page's elements: found by id, made with their attributes. Every name
// from the site is put in as text (textContent), never as markup.

import {shown} from "./escapes.js";

const SVG = "http://www.w3.org/2000/svg";

export const $ = (id) => document.getElementById(id);

export function element(tag, attributes = {}, text = null) {
  const made = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, value);
  if (text !== null) made.textContent = text;
  return made;
}

export function svgElement(tag, attributes = {}) {
  const made = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, String(value));
  return made;
}

// The message line under the header (what it says of a name, or what the
// server said, made visible as names are).
export function say(text, kind = "info") {
  const message = $("message");
  message.textContent = shown(text);
  message.className = kind;
  message.hidden = false;
}

export function unsay() {
  $("message").hidden = true;
  $("message").textContent = "";
}

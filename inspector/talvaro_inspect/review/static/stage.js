// The photograph on the stage with its boxes drawn over it, in their
// labels' colours; zoom and pan.

import {$, svgElement} from "./dom.js";
import {shown} from "./escapes.js";
import {colourOf} from "./site.js";
import {boxById, boxes, page, truthBox, truthLabel} from "./state.js";
import {scoreText} from "./text.js";

export const ZOOM_STEP = 1.25;

// Captions, in screen pixels whatever the zoom: the size of their text,
// the height of their line, and the room kept round their text and
// between two of them.
const CAPTION_SIZE = 13;
const CAPTION_HEIGHT = 18;
const CAPTION_BASELINE = 14;
const CAPTION_ROOM = 3;

const VERDICT_MARK = {undecided: "?", accepted: "\u2713", rejected: "\u2717", corrected: "\u270e"};

// A box's caption in parts, each [class, text]: its label, its score (or
// "added"), the label it was, its verdict, whether it was made on earlier
// predictions.
function captionParts(box) {
  const parts = [["label", shown(truthLabel(box))]];
  parts.push(box.origin === "added" ? ["origin", "added"] : ["score", scoreText(box)]);
  if (box.reviewed_label && box.reviewed_label !== box.label) parts.push(["was", "(was " + shown(box.label) + ")"]);
  parts.push(["verdict", VERDICT_MARK[box.verdict] || box.verdict]);
  if (box.earlier) parts.push(["earlier", "earlier"]);
  return parts.filter(([, text]) => text);
}

function captionText(box) {
  return captionParts(box).map(([, text]) => text).join(" ");
}

let measure = null;
const widths = new Map();

// How wide a caption's text is, in screen pixels.
function textWidth(text) {
  if (!widths.has(text)) {
    if (!measure) {
      measure = document.createElement("canvas").getContext("2d");
      measure.font = CAPTION_SIZE + "px " + getComputedStyle($("boxes-layer")).fontFamily;
    }
    widths.set(text, measure.measureText(text).width);
  }
  return widths.get(text);
}

// Whether two rectangles of the photograph come closer than `room`.
function meet(a, b, room) {
  return a.x < b.x + b.width + room && b.x < a.x + a.width + room
    && a.y < b.y + b.height + room && b.y < a.y + a.height + room;
}

// Where the caption of `box` goes (in pixels of the photograph): above the
// box, below it, at its right, inside its top or beside it, the first of
// these that comes near none of the captions `placed` already; null when
// none is free.
function captionSpot(box, placed) {
  const scale = page.view.scale;
  const width = (textWidth(captionText(box)) + 2 * CAPTION_ROOM) / scale;
  const height = CAPTION_HEIGHT / scale;
  const room = CAPTION_ROOM / scale;
  const [left, top, right, bottom] = truthBox(box);
  const spots = [[left, top - height], [left, bottom], [right - width, top - height], [right - width, bottom],
                 [left, top], [right + room, top], [left - width - room, top]];
  for (const [x, y] of spots) {
    const spot = {x, y, width, height};
    if (!placed.some((other) => meet(other, spot, room))) return spot;
  }
  return null;
}

// Which captions are drawn, and where: the selected box's first, then the
// others' in the order of the boxes while they are all shown (C); a
// caption that would come near one placed before is left out.
function placeCaptions(selected) {
  const spots = new Map();
  const placed = [];
  const all = boxes();
  for (const box of selected ? [selected, ...all.filter((other) => other !== selected)] : all) {
    if (box !== selected && !page.captions) continue;
    const spot = captionSpot(box, placed);
    if (spot) {
      spots.set(box.id, spot);
      placed.push(spot);
    }
  }
  return spots;
}

function caption(box, spot) {
  const scale = page.view.scale;
  const colour = colourOf(truthLabel(box));
  const group = svgElement("g", {"class": "caption", "data-id": box.id});
  group.append(svgElement("rect", Object.assign({"class": "caption-back", stroke: colour}, spot)));
  const text = svgElement("text", {x: spot.x + CAPTION_ROOM / scale, y: spot.y + CAPTION_BASELINE / scale,
                                   "font-size": CAPTION_SIZE / scale});
  captionParts(box).forEach(([name, words], index) => {
    if (index) text.append(" ");
    const part = svgElement("tspan", {"class": name});
    part.textContent = words;
    text.append(part);
  });
  group.append(text);
  return group;
}

export function drawBoxes() {
  const layer = $("boxes-layer");
  layer.replaceChildren();
  const selected = boxById(page.selected);
  const spots = placeCaptions(selected);
  for (const box of boxes()) {
    if (box === selected) continue;
    layer.append(boxShape(box, false, spots.has(box.id)));
  }
  if (selected) layer.append(boxShape(selected, true, spots.has(selected.id)));  // on top of the others
  // the captions over every box, none crossed by another's outline
  for (const box of boxes()) if (spots.has(box.id)) layer.append(caption(box, spots.get(box.id)));
  showHovered();
  const left = boxes().length - spots.size;
  $("captions-note").textContent = !left ? "" : page.captions
    ? left + (left === 1 ? " caption" : " captions") + " left out where they would cover others: point at a box "
      + "or select it (C hides all captions)"
    : "captions hidden but the selected box's: point at a box to see its own (C shows them)";
}

// The caption of the box the mouse is over, drawn on top of everything.
export function hover(id) {
  if (page.hovered === id) return;
  page.hovered = id;
  showHovered();
}

function showHovered() {
  const layer = $("boxes-layer");
  const old = layer.querySelector("g.caption.hovered");
  if (old) old.remove();
  const box = page.hovered === null ? null : boxById(page.hovered);
  if (!box) return;
  const shownCaption = caption(box, captionSpot(box, []));
  shownCaption.classList.add("hovered");
  layer.append(shownCaption);
}

function boxShape(box, selected, captioned) {
  const [left, top, right, bottom] = truthBox(box);
  const colour = colourOf(truthLabel(box));
  const group = svgElement("g", {"class": "box" + (selected ? " selected" : "") + (box.earlier ? " earlier" : ""),
                                 "data-id": box.id, "data-verdict": box.verdict, "data-label": truthLabel(box),
                                 "data-origin": box.origin, "data-caption": captioned ? "shown" : "left out"});
  group.dataset.captionText = captionText(box);
  const frame = {x: left, y: top, width: Math.max(right - left, 0), height: Math.max(bottom - top, 0)};
  if (box.verdict === "corrected" && box.reviewed_box) {
    const [pl, pt, pr, pb] = box.box;
    group.append(svgElement("rect", {"class": "predicted", x: pl, y: pt, width: pr - pl, height: pb - pt}));
  }
  if (selected) group.append(svgElement("rect", Object.assign({"class": "halo"}, frame)));
  group.append(svgElement("rect", Object.assign({"class": "hit"}, frame)));
  group.append(svgElement("rect", Object.assign({"class": "outline", stroke: colour}, frame)));
  if (box.verdict === "rejected") {
    group.append(svgElement("line", {"class": "cross", x1: left, y1: top, x2: right, y2: bottom, stroke: colour}));
    group.append(svgElement("line", {"class": "cross", x1: right, y1: top, x2: left, y2: bottom, stroke: colour}));
  }
  if (selected) {
    const radius = 4 / page.view.scale;
    for (const [x, y] of [[left, top], [right, top], [left, bottom], [right, bottom],
                          [(left + right) / 2, top], [(left + right) / 2, bottom],
                          [left, (top + bottom) / 2], [right, (top + bottom) / 2]]) {
      group.append(svgElement("rect", {"class": "handle", x: x - radius, y: y - radius,
                                       width: 2 * radius, height: 2 * radius}));
    }
  }
  return group;
}

// ------------------------------------------------------------ zoom and pan

// The photograph moved on the stage, its boxes as they are drawn (a pan).
export function moveView() {
  $("layer").style.transform = "translate(" + page.view.x + "px, " + page.view.y + "px) scale(" + page.view.scale + ")";
}

// The photograph and its boxes drawn again at the view's scale.
export function applyView() {
  const layer = $("layer");
  layer.style.width = page.size.width + "px";
  layer.style.height = page.size.height + "px";
  layer.style.transform = "translate(" + page.view.x + "px, " + page.view.y + "px) scale(" + page.view.scale + ")";
  const svg = $("boxes-layer");
  svg.setAttribute("viewBox", "0 0 " + page.size.width + " " + page.size.height);
  svg.setAttribute("width", page.size.width);
  svg.setAttribute("height", page.size.height);
  drawBoxes();
}

export function fit() {
  const stage = $("stage").getBoundingClientRect();
  const {width, height} = page.size;
  const scale = Math.min(stage.width / width, stage.height / height) || 1;
  page.view = {scale, x: (stage.width - width * scale) / 2, y: (stage.height - height * scale) / 2};
  applyView();
}

export function zoom(factor, clientX = null, clientY = null) {
  const stage = $("stage").getBoundingClientRect();
  const cx = clientX === null ? stage.width / 2 : clientX - stage.left;
  const cy = clientY === null ? stage.height / 2 : clientY - stage.top;
  const scale = Math.min(Math.max(page.view.scale * factor, 0.02), 64);
  const real = scale / page.view.scale;
  page.view = {scale, x: cx - (cx - page.view.x) * real, y: cy - (cy - page.view.y) * real};
  applyView();
}

// A point of the screen in pixels of the photograph.
export function pointOf(event) {
  const stage = $("stage").getBoundingClientRect();
  return {x: (event.clientX - stage.left - page.view.x) / page.view.scale,
          y: (event.clientY - stage.top - page.view.y) / page.view.scale};
}

// The box between two points of the photograph, inside it.
export function clampBox(a, b) {
  const {width, height} = page.size;
  const clamp = (value, limit) => Math.min(Math.max(value, 0), limit);
  const left = clamp(Math.min(a.x, b.x), width), right = clamp(Math.max(a.x, b.x), width);
  const top = clamp(Math.min(a.y, b.y), height), bottom = clamp(Math.max(a.y, b.y), height);
  return [left, top, right, bottom].map((v) => Math.round(v * 10) / 10);
}

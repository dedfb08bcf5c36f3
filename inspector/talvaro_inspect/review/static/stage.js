// The photograph on the stage with its boxes drawn over it, in their
// labels' colours; zoom and pan.

import {$, svgElement} from "./dom.js";
import {colourOf} from "./site.js";
import {boxById, boxes, page, truthBox, truthLabel} from "./state.js";
import {scoreText} from "./text.js";

export const ZOOM_STEP = 1.25;

const VERDICT_MARK = {undecided: "?", accepted: "\u2713", rejected: "\u2717", corrected: "\u270e"};

function boxCaption(box) {
  const parts = [truthLabel(box)];
  if (box.origin === "added") parts.push("added");
  else parts.push(scoreText(box));
  if (box.reviewed_label && box.reviewed_label !== box.label) parts.push("(was " + box.label + ")");
  parts.push(VERDICT_MARK[box.verdict] || box.verdict);
  if (box.earlier) parts.push("earlier");
  return parts.filter(Boolean).join(" ");
}

export function drawBoxes() {
  const layer = $("boxes-layer");
  layer.replaceChildren();
  const scale = page.view.scale;
  const fontSize = 13 / scale;
  const selected = boxById(page.selected);
  for (const box of boxes()) {
    if (box === selected) continue;
    layer.append(boxShape(box, false, fontSize));
  }
  if (selected) layer.append(boxShape(selected, true, fontSize));  // on top of the others
}

// Whether the caption above `box` would cover that of a box around it (a
// junction at the top of its breaker): it goes below the box then.
function underCaption(box, fontSize) {
  const [left, top, right, bottom] = truthBox(box);
  return boxes().some((other) => {
    if (other === box) return false;
    const [l, t, r, b] = truthBox(other);
    return l <= left && t <= top && r >= right && b >= bottom && top - t < fontSize * 1.5;
  });
}

function boxShape(box, selected, fontSize) {
  const [left, top, right, bottom] = truthBox(box);
  const colour = colourOf(truthLabel(box));
  const group = svgElement("g", {"class": "box" + (selected ? " selected" : "") + (box.earlier ? " earlier" : ""),
                                 "data-id": box.id, "data-verdict": box.verdict, "data-label": truthLabel(box),
                                 "data-origin": box.origin});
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
  const above = top > fontSize * 1.2 && !underCaption(box, fontSize);
  const caption = svgElement("text", {x: left, y: above ? top - fontSize * 0.3 : bottom + fontSize,
                                      fill: colour, "font-size": fontSize});
  caption.textContent = boxCaption(box);
  group.append(caption);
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

// The mouse on the stage: a drag draws a box (after N), moves an edge or a
// corner of the selected box, or pans; a click selects a box.

import {$, svgElement} from "./dom.js";
import {addBox, correctBox} from "./changes.js";
import {select} from "./photograph.js";
import {boxById, page, replaceBox, truthBox} from "./state.js";
import {clampBox, drawBoxes, moveView, pointOf} from "./stage.js";

// How close (in screen pixels) a press must be to an edge of the selected
// box to drag that edge.
const EDGE_REACH = 7;
// A drag shorter than this (screen pixels) is a click.
const CLICK_SLOP = 3;

// Which edges of the selected box a press at `point` takes: {left, right,
// top, bottom} (a corner takes two), or null.
function edgesAt(point) {
  const box = boxById(page.selected);
  if (!box) return null;
  const [left, top, right, bottom] = truthBox(box);
  const reach = EDGE_REACH / page.view.scale;
  const inside = (value, low, high) => value >= low - reach && value <= high + reach;
  if (!inside(point.x, left, right) || !inside(point.y, top, bottom)) return null;
  const edges = {left: Math.abs(point.x - left) <= reach, right: Math.abs(point.x - right) <= reach,
                 top: Math.abs(point.y - top) <= reach, bottom: Math.abs(point.y - bottom) <= reach};
  if (edges.left && edges.right) edges[point.x < (left + right) / 2 ? "right" : "left"] = false;
  if (edges.top && edges.bottom) edges[point.y < (top + bottom) / 2 ? "bottom" : "top"] = false;
  return edges.left || edges.right || edges.top || edges.bottom ? edges : null;
}

// The box pressed: its outline, or its caption.
function boxAtEvent(event) {
  const group = event.target.closest ? event.target.closest("g.box, g.caption") : null;
  return group ? Number(group.dataset.id) : null;
}

export function startDrag(event) {
  if (event.button !== 0 || !page.photograph) return;
  event.preventDefault();
  $("stage").focus({preventScroll: true});
  const start = {clientX: event.clientX, clientY: event.clientY, point: pointOf(event)};
  let moved = false;
  let onMove, onUp;
  const far = (e) => Math.hypot(e.clientX - start.clientX, e.clientY - start.clientY) > CLICK_SLOP;

  if (page.drawing && !page.spaceHeld) {
    const sketch = svgElement("rect", {"class": "sketch", x: start.point.x, y: start.point.y, width: 0, height: 0});
    $("boxes-layer").append(sketch);
    onMove = (e) => {
      moved = moved || far(e);
      const [l, t, r, b] = clampBox(start.point, pointOf(e));
      for (const [name, value] of Object.entries({x: l, y: t, width: r - l, height: b - t})) {
        sketch.setAttribute(name, value);
      }
    };
    onUp = (e) => {
      sketch.remove();
      const drawn = clampBox(start.point, pointOf(e));
      if (moved && drawn[2] - drawn[0] >= 1 && drawn[3] - drawn[1] >= 1) addBox(drawn);
    };
  } else {
    const edges = page.spaceHeld ? null : edgesAt(start.point);
    const box = boxById(page.selected);
    if (edges && box && !page.busy) {
      const original = truthBox(box).slice();
      let corrected = original;
      onMove = (e) => {
        moved = moved || far(e);
        if (!moved) return;
        const p = pointOf(e);
        let [l, t, r, b] = original;
        if (edges.left) l = p.x;
        if (edges.right) r = p.x;
        if (edges.top) t = p.y;
        if (edges.bottom) b = p.y;
        corrected = clampBox({x: l, y: t}, {x: r, y: b});
        const shown = Object.assign({}, box, {reviewed_box: corrected});
        replaceBox(shown);
        drawBoxes();
        replaceBox(box);
      };
      onUp = () => {
        if (moved && corrected.some((value, i) => value !== original[i]) && corrected[2] > corrected[0]
            && corrected[3] > corrected[1]) {
          correctBox(box.id, corrected);
        } else {
          drawBoxes();
        }
      };
    } else {
      const hit = page.spaceHeld ? null : boxAtEvent(event);
      const view = Object.assign({}, page.view);
      $("stage").classList.add("panning");
      onMove = (e) => {
        moved = moved || far(e);
        page.view.x = view.x + e.clientX - start.clientX;
        page.view.y = view.y + e.clientY - start.clientY;
        moveView();
      };
      onUp = () => {
        $("stage").classList.remove("panning");
        if (!moved && hit !== null) select(hit);
      };
    }
  }
  const up = (e) => {
    window.removeEventListener("mousemove", onMove);
    window.removeEventListener("mouseup", up);
    onUp(e);
  };
  window.addEventListener("mousemove", onMove);
  window.addEventListener("mouseup", up);
}

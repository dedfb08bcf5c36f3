// What the page holds: the site and the photograph as the server last
// gave them, and where the reviewer is in them. What the page shows of a
// box is what the server answered.

export const page = {
  site: null,            // GET /api/site
  photograph: null,      // GET /api/photographs/ID: {photograph, boxes, previous, next, next_needing_review}
  selected: null,        // id of the selected box
  drawing: false,        // N pressed: the next drag draws a box
  drawLabel: null,       // label picked by a label's key after N
  view: {scale: 1, x: 0, y: 0},
  size: {width: 0, height: 0},
  spaceHeld: false,
  captions: true,        // every box's caption drawn where it fits (C), else the selected box's only
  hovered: null,         // id of the box the mouse is over
  busy: false,           // a change is on its way: keys wait for it
  opening: null,         // id of another photograph on its way: keys wait for it
  loadSerial: 0,
};

// The boxes of the photograph shown.
export function boxes() {
  return page.photograph ? page.photograph.boxes : [];
}

export function boxById(id) {
  return boxes().find((box) => box.id === id) || null;
}

// Puts the box (as the server answered it) in place of the one of its id.
export function replaceBox(box) {
  const all = boxes();
  const index = all.findIndex((old) => old.id === box.id);
  if (index >= 0) all[index] = box;
  else all.push(box);
}

// The label and the box the reviewed truth holds.
export function truthLabel(box) {
  return box.reviewed_label !== null && box.reviewed_label !== undefined ? box.reviewed_label : box.label;
}

export function truthBox(box) {
  return box.reviewed_box ? box.reviewed_box : box.box;
}

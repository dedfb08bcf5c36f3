// The review page: the site's photographs as a list, and one photograph
// with its boxes to accept, reject, relabel, correct, add and mark done.
// Every change goes to the server when it is made; what the page shows of a
// box is what the server answered. Every name from the site is put in as
// text (textContent), never as markup.

const SVG = "http://www.w3.org/2000/svg";
const REVIEWER_KEY = "talvaro-review.reviewer";
const LABEL_KEY = "talvaro-review.last-label";
// How close (in screen pixels) a press must be to an edge of the selected
// box to drag that edge.
const EDGE_REACH = 7;
// A drag shorter than this (screen pixels) is a click.
const CLICK_SLOP = 3;
const ZOOM_STEP = 1.25;

const page = {
  site: null,            // GET /api/site
  photograph: null,      // GET /api/photographs/ID: {photograph, boxes, previous, next, next_needing_review}
  selected: null,        // id of the selected box
  drawing: false,        // N pressed: the next drag draws a box
  drawLabel: null,       // label picked by 1-6 after N
  view: {scale: 1, x: 0, y: 0},
  size: {width: 0, height: 0},
  spaceHeld: false,
  busy: false,           // a change is on its way: keys wait for it
  loadSerial: 0,
};

const $ = (id) => document.getElementById(id);

function element(tag, attributes = {}, text = null) {
  const made = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, value);
  if (text !== null) made.textContent = text;
  return made;
}

function svgElement(tag, attributes = {}) {
  const made = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, String(value));
  return made;
}

// ---------------------------------------------------------------- messages

function say(text, kind = "info") {
  const message = $("message");
  message.textContent = text;
  message.className = kind;
  message.hidden = false;
}

function unsay() {
  $("message").hidden = true;
  $("message").textContent = "";
}

// ------------------------------------------------------------- the server

class Refused extends Error {
  constructor(status, body) {
    super((body && body.error) || ("the server answered " + status));
    this.status = status;
    this.body = body || {};
  }
}

// Requests on their way, on the page's body as data-pending: the page is
// settled once it is 0.
let pending = 0;

function countPending(step) {
  pending += step;
  document.body.dataset.pending = String(pending);
}

async function call(method, url, body = undefined) {
  countPending(1);
  try {
    return await send(method, url, body);
  } finally {
    countPending(-1);
  }
}

async function send(method, url, body) {
  const options = {method, headers: {"Accept": "application/json"}, credentials: "same-origin"};
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(url, options);
  } catch (error) {
    throw new Refused(0, {error: "the review server does not answer (" + error.message + ")"});
  }
  let answer = null;
  try {
    answer = await response.json();
  } catch (error) {
    answer = null;
  }
  if (!response.ok) throw new Refused(response.status, answer);
  return answer;
}

// The reviewer's name for a change: none when the server has its own.
function withReviewer(body) {
  if (page.site && page.site.reviewer) return body;
  const name = $("reviewer-name").value.trim();
  if (name) body.reviewer = name;
  return body;
}

function colourOf(label) {
  const colours = (page.site && page.site.colours) || {};
  const colour = colours[label];
  if (typeof colour === "string") return colour;
  if (Array.isArray(colour) && colour.length === 3) {  // blue, green, red
    const [b, g, r] = colour;
    return "#" + [r, g, b].map((c) => Number(c).toString(16).padStart(2, "0")).join("");
  }
  return "#ff00ff";
}

function labels() {
  return (page.site && page.site.labels) || ["breaker", "mc", "junction", "busway", "transformer", "fan"];
}

// ------------------------------------------------------------ the progress

function showProgress(progress) {
  if (!progress) return;
  const share = progress.photographs ? Math.round(100 * progress.done / progress.photographs) : 0;
  $("progress-bar").style.width = share + "%";
  $("progress").setAttribute("aria-valuenow", String(share));
  $("progress-text").textContent = progress.done + " of " + progress.photographs + " photographs done, "
    + progress.decided + " of " + progress.boxes + " boxes decided";
}

// ---------------------------------------------------------------- the list

function filterQuery() {
  const query = new URLSearchParams();
  if ($("filter-needs-review").checked) query.set("needs_review", "1");
  for (const [id, name] of [["filter-failed", "failed"], ["filter-damaged", "damaged"], ["filter-label", "label"]]) {
    if ($(id).value) query.set(name, $(id).value);
  }
  const below = $("filter-score-below").value.trim();
  if (below) query.set("score_below", below);
  const reviewer = $("filter-reviewer").value.trim();
  if (reviewer) query.set("reviewer", reviewer);
  return query.toString();
}

function countsText(counts) {
  const parts = [];
  const order = labels().concat(Object.keys(counts || {}).filter((l) => !labels().includes(l)).sort());
  for (const label of order) if (counts && counts[label]) parts.push(label + " " + counts[label]);
  return parts.length ? parts.join(", ") : "no detections";
}

function stateBadge(photograph) {
  const badge = element("span", {"class": "state", "data-state": photograph.state,
                                 "data-status": photograph.status},
                        photograph.status === "failed" ? "failed" : photograph.state);
  return badge;
}

function formatTime(seconds) {
  if (seconds === null || seconds === undefined) return "";
  const whole = Math.floor(seconds);
  const minutes = Math.floor(whole / 60);
  return minutes + ":" + String(whole % 60).padStart(2, "0") + "." + String(Math.floor((seconds - whole) * 10));
}

// A path below the site's folder as the list names it: relative to it.
function siteName(path) {
  const folder = page.site && page.site.folder ? page.site.folder.replace(/\/$/, "") : null;
  return folder && path.startsWith(folder + "/") ? path.slice(folder.length + 1) : path;
}

function photographItem(photograph) {
  const item = element("li", {"class": "photograph", "data-id": String(photograph.id),
                              "data-state": photograph.state, "data-status": photograph.status});
  const link = element("a", {"href": "#/photographs/" + photograph.id});
  const thumbnail = element("img", {"class": "thumbnail", "alt": "", "loading": "lazy"});
  if (photograph.status !== "failed" && photograph.thumbnail) thumbnail.src = photograph.thumbnail;
  link.append(thumbnail);
  const title = element("span", {"class": "title"});
  title.append(element("span", {"class": "name"}, photograph.name));
  if (photograph.video && photograph.time !== null && photograph.time !== undefined) {
    title.append(element("span", {"class": "time"}, " at " + formatTime(photograph.time)));
  }
  link.append(title);
  link.append(stateBadge(photograph));
  const counts = element("span", {"class": "counts"}, countsText(photograph.counts)
    + (photograph.undecided ? " \u2014 " + photograph.undecided + " undecided" : ""));
  link.append(counts);
  const notes = [];
  if (photograph.failure) notes.push("failed: " + photograph.failure);
  if (photograph.damaged) notes.push("damaged: " + photograph.damaged);
  link.append(element("span", {"class": "note" + (photograph.failure ? " failed" : "")}, notes.join("; ")));
  item.append(link);
  return item;
}

async function showList() {
  const serial = ++page.loadSerial;
  let answer;
  try {
    answer = await call("GET", "/api/photographs?" + filterQuery());
  } catch (error) {
    say(error.message, "error");
    return;
  }
  if (serial !== page.loadSerial) return;
  const list = $("photographs");
  list.replaceChildren();
  const videos = new Map();
  for (const photograph of answer.photographs) {
    if (photograph.video) {
      let group = videos.get(photograph.video);
      if (!group) {
        const item = element("li", {"class": "video"});
        item.append(element("h3", {}, siteName(photograph.video)));
        group = element("ul");
        item.append(group);
        list.append(item);
        videos.set(photograph.video, group);
      }
      group.append(photographItem(photograph));
    } else {
      list.append(photographItem(photograph));
    }
  }
  const count = answer.photographs.length;
  $("list-count").textContent = count === 1 ? "1 photograph" : count + " photographs";
}

async function exportTruth() {
  const formats = [...document.querySelectorAll("#actions input[name=format]:checked")].map((box) => box.value);
  if (!formats.length) {
    say("choose at least one format to export", "error");
    return;
  }
  try {
    const answer = await call("POST", "/api/export", {formats});
    say("written into " + answer.folder + ": " + (answer.written || []).join(", "));
  } catch (error) {
    say(error.message, "error");
  }
}

// -------------------------------------------------------- the photograph

function boxes() {
  return page.photograph ? page.photograph.boxes : [];
}

function boxById(id) {
  return boxes().find((box) => box.id === id) || null;
}

function truthLabel(box) {
  return box.reviewed_label !== null && box.reviewed_label !== undefined ? box.reviewed_label : box.label;
}

function truthBox(box) {
  return box.reviewed_box ? box.reviewed_box : box.box;
}

function scoreText(box) {
  if (box.score_text) return box.score_text;
  if (box.score !== null && box.score !== undefined) return Number(box.score).toFixed(2);
  return "";
}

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

function drawBoxes() {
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

function listBoxes() {
  const list = $("boxes");
  list.replaceChildren();
  for (const box of boxes()) {
    const item = element("li", {"data-id": String(box.id), "data-verdict": box.verdict});
    if (box.id === page.selected) item.classList.add("selected");
    const swatch = element("span", {"class": "swatch"});
    swatch.style.background = colourOf(truthLabel(box));
    item.append(swatch);
    const what = truthLabel(box) + " " + (box.origin === "added" ? "added" : scoreText(box))
      + (box.earlier ? " (earlier)" : "");
    item.append(element("span", {"class": "what"}, what));
    item.append(element("span", {"class": "verdict"}, box.verdict
      + (box.reviewer ? " by " + box.reviewer : "")));
    item.addEventListener("click", () => select(box.id));
    list.append(item);
  }
}

function showPhotographFacts() {
  const photograph = page.photograph.photograph;
  $("photograph-name").textContent = photograph.name;
  document.title = photograph.name + " \u2014 Talvaro review";
  const state = $("photograph-state");
  state.textContent = photograph.status === "failed" ? "failed" : photograph.state
    + (photograph.done_by ? " (" + photograph.done_by + ")" : "");
  state.dataset.state = photograph.state;
  state.dataset.status = photograph.status;
  const notes = [];
  if (photograph.failure) notes.push("failed: " + photograph.failure);
  if (photograph.damaged) notes.push("damaged: " + photograph.damaged);
  $("photograph-note").textContent = notes.join("; ");
  $("previous-button").disabled = page.photograph.previous === null;
  $("next-button").disabled = page.photograph.next === null;
  $("done-button").hidden = photograph.state === "done";
  $("reopen-button").hidden = photograph.state !== "done";
  $("photograph-view").dataset.id = String(photograph.id);
  $("photograph-view").dataset.state = photograph.state;
}

function showBoxes() {
  drawBoxes();
  listBoxes();
  showPhotographFacts();
}

function select(id) {
  page.selected = id;
  drawBoxes();
  listBoxes();
}

// The next undecided box after the selected one (wrapping), or null.
function nextUndecided() {
  const all = boxes();
  if (!all.length) return null;
  const start = Math.max(all.findIndex((box) => box.id === page.selected), -1);
  for (let step = 1; step <= all.length; step++) {
    const box = all[(start + step) % all.length];
    if (box.verdict === "undecided") return box.id;
  }
  return null;
}

function stepBox(direction) {
  const all = boxes();
  if (!all.length) return;
  const index = all.findIndex((box) => box.id === page.selected);
  const next = index < 0 ? (direction > 0 ? 0 : all.length - 1) : (index + direction + all.length) % all.length;
  select(all[next].id);
}

function replaceBox(box) {
  const all = boxes();
  const index = all.findIndex((old) => old.id === box.id);
  if (index >= 0) all[index] = box;
  else all.push(box);
}

async function openPhotograph(id, selectBox = undefined) {
  const serial = ++page.loadSerial;
  let answer;
  try {
    answer = await call("GET", "/api/photographs/" + id);
  } catch (error) {
    say(error.status === 404 ? "no photograph " + id + " in this site" : error.message, "error");
    return false;
  }
  if (serial !== page.loadSerial) return false;
  const same = page.photograph && page.photograph.photograph.id === answer.photograph.id;
  page.photograph = answer;
  showProgress(answer.progress);
  if (!same) {
    page.drawing = false;
    showMode();
    const image = $("image");
    const facts = answer.photograph;
    image.onload = () => {
      page.size = {width: facts.width || image.naturalWidth, height: facts.height || image.naturalHeight};
      fit();
    };
    page.size = {width: facts.width || 1, height: facts.height || 1};
    image.removeAttribute("src");
    if (facts.status !== "failed") image.src = facts.image;
    fit();
  }
  if (selectBox !== undefined && boxById(selectBox)) page.selected = selectBox;
  else if (!same || !boxById(page.selected)) {
    page.selected = null;
    page.selected = nextUndecided() ?? (boxes().length ? boxes()[0].id : null);
  }
  showBoxes();
  return true;
}

// ------------------------------------------------------------- the changes

// Runs one change: keys wait while it is on its way, a refusal is said in
// the message line and the photograph shown again as the server has it.
async function change(work) {
  if (page.busy) return;
  page.busy = true;
  try {
    unsay();
    await work();
  } catch (error) {
    await refused(error);
  } finally {
    page.busy = false;
  }
}

async function refused(error) {
  if (!(error instanceof Refused)) {
    say(String(error), "error");
    return;
  }
  if (error.status === 409) {
    if (error.body.box) replaceBox(error.body.box);
    if (page.photograph) await openPhotograph(page.photograph.photograph.id,
                                              error.body.box ? error.body.box.id : page.selected);
    say("Not changed: " + error.message + ". The page now shows what is stored.", "error");
    return;
  }
  if (error.status === 400 && !(page.site && page.site.reviewer) && !$("reviewer-name").value.trim()) {
    say(error.message, "error");
    $("reviewer-name").focus();
    return;
  }
  say(error.message, "error");
}

// After a decision: the next undecided box, or after the last one the next
// photograph that needs review.
async function moveOn() {
  const next = nextUndecided();
  if (next !== null) {
    select(next);
    return;
  }
  const here = page.photograph.photograph.id;
  await openPhotograph(here, page.selected);  // the neighbours as they are now
  const after = page.photograph.next_needing_review;
  if (after !== null && after !== undefined && after !== here) {
    location.hash = "#/photographs/" + after;
  } else {
    showBoxes();
    say("Every box of this photograph is decided" + (page.photograph.photograph.state === "done" ? "" :
        "; E marks it done") + ". No other photograph needs review.");
  }
}

// A verdict on a box (the selected one unless named).
async function decide(verdict, extra = {}, box = boxById(page.selected)) {
  if (!box || !page.photograph) return;
  await change(async () => {
    const answer = await call("POST", "/api/boxes/" + box.id,
                              withReviewer(Object.assign({version: box.version, verdict}, extra)));
    replaceBox(answer.box);
    showProgress(answer.progress);
    showBoxes();
    await moveOn();
  });
}

function relabel(label) {
  const box = boxById(page.selected);
  if (!box) return;
  rememberLabel(label);
  if (label === box.label && !box.reviewed_box) {
    decide("accepted");
    return;
  }
  const extra = {label};
  if (box.reviewed_box) extra.box = box.reviewed_box;
  decide("corrected", extra);
}

function correctBox(id, corrected) {
  const box = boxById(id);
  if (!box) return;
  const extra = {box: corrected};
  if (box.reviewed_label !== null && box.reviewed_label !== undefined) extra.label = box.reviewed_label;
  decide("corrected", extra, box);
}

async function addBox(drawn) {
  const label = page.drawLabel || lastLabel();
  page.drawing = false;
  page.drawLabel = null;
  showMode();
  await change(async () => {
    const answer = await call("POST", "/api/photographs/" + page.photograph.photograph.id + "/boxes",
                              withReviewer({label, box: drawn}));
    rememberLabel(label);
    replaceBox(answer.box);
    showProgress(answer.progress);
    page.selected = answer.box.id;
    await openPhotograph(page.photograph.photograph.id, answer.box.id);
  });
}

async function acceptAll() {
  if (!page.photograph) return;
  await change(async () => {
    const answer = await call("POST", "/api/photographs/" + page.photograph.photograph.id + "/accept-all",
                              withReviewer({}));
    for (const box of answer.boxes) replaceBox(box);
    showProgress(answer.progress);
    showBoxes();
    await moveOn();
  });
}

async function markDone(done) {
  if (!page.photograph) return;
  const photograph = page.photograph.photograph;
  if (done && photograph.state === "done") {
    say("This photograph is already done; Reopen marks it not done.");
    return;
  }
  await change(async () => {
    await call("POST", "/api/photographs/" + photograph.id + "/done",
               withReviewer({version: photograph.version, done}));
    await openPhotograph(photograph.id, page.selected);
    if (done) {
      const after = page.photograph.next_needing_review;
      if (after !== null && after !== undefined && after !== photograph.id) location.hash = "#/photographs/" + after;
      else say("Done. No other photograph needs review.");
    }
  });
}

async function undo() {
  await change(async () => {
    const answer = await call("POST", "/api/undo", withReviewer({}));
    if (!answer.change) {
      say("Nothing of yours to undo.");
      return;
    }
    say("Undone: your last change" + (answer.change.box_id !== null ? " (box " + answer.change.box_id + ")" : ""));
    const where = answer.photograph ?? answer.change.photograph_id;
    if (page.photograph && where === page.photograph.photograph.id) {
      await openPhotograph(where, answer.change.box_id ?? page.selected);
    } else if (where !== null && where !== undefined) {
      location.hash = "#/photographs/" + where;
    } else if (!page.photograph) {
      await showList();
    }
  });
}

function lastLabel() {
  const kept = localStorage.getItem(LABEL_KEY);
  return kept && labels().includes(kept) ? kept : labels()[0];
}

function rememberLabel(label) {
  localStorage.setItem(LABEL_KEY, label);
}

function showMode() {
  $("mode").textContent = page.drawing
    ? "drawing a " + (page.drawLabel || lastLabel())
      + " box: drag over the photograph (1\u20136 another label, Esc stops)"
    : "";
  $("stage").classList.toggle("drawing", page.drawing);
}

// ------------------------------------------------------- zoom, pan, drags

function applyView() {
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

function fit() {
  const stage = $("stage").getBoundingClientRect();
  const {width, height} = page.size;
  const scale = Math.min(stage.width / width, stage.height / height) || 1;
  page.view = {scale, x: (stage.width - width * scale) / 2, y: (stage.height - height * scale) / 2};
  applyView();
}

function zoom(factor, clientX = null, clientY = null) {
  const stage = $("stage").getBoundingClientRect();
  const cx = clientX === null ? stage.width / 2 : clientX - stage.left;
  const cy = clientY === null ? stage.height / 2 : clientY - stage.top;
  const scale = Math.min(Math.max(page.view.scale * factor, 0.02), 64);
  const real = scale / page.view.scale;
  page.view = {scale, x: cx - (cx - page.view.x) * real, y: cy - (cy - page.view.y) * real};
  applyView();
}

// A point of the screen in pixels of the photograph.
function pointOf(event) {
  const stage = $("stage").getBoundingClientRect();
  return {x: (event.clientX - stage.left - page.view.x) / page.view.scale,
          y: (event.clientY - stage.top - page.view.y) / page.view.scale};
}

function clampBox(a, b) {
  const {width, height} = page.size;
  const clamp = (value, limit) => Math.min(Math.max(value, 0), limit);
  const left = clamp(Math.min(a.x, b.x), width), right = clamp(Math.max(a.x, b.x), width);
  const top = clamp(Math.min(a.y, b.y), height), bottom = clamp(Math.max(a.y, b.y), height);
  return [left, top, right, bottom].map((v) => Math.round(v * 10) / 10);
}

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

function boxAtEvent(event) {
  const group = event.target.closest ? event.target.closest("g.box") : null;
  return group ? Number(group.dataset.id) : null;
}

function startDrag(event) {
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
        applyView();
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

// ------------------------------------------------------------------- keys

function typing(event) {
  const target = event.target;
  return target && (target.tagName === "INPUT" || target.tagName === "SELECT" || target.tagName === "TEXTAREA");
}

function toggleHelp() {
  const help = $("help");
  if (help.open) help.close();
  else help.showModal();
}

function onKey(event) {
  if (event.key === "?" && !typing(event)) {
    event.preventDefault();
    toggleHelp();
    return;
  }
  if (typing(event) || $("help").open) return;
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (!page.photograph || $("photograph-view").hidden) return;
  // letters whatever the Caps Lock: Shift is read from the event
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  const photograph = page.photograph;
  const labelIndex = "123456".indexOf(key);
  if (key === " ") {
    page.spaceHeld = true;
    event.preventDefault();
    return;
  }
  let handled = true;
  if (key === "ArrowRight") {
    goTo(photograph.next);
  } else if (key === "ArrowLeft") {
    goTo(photograph.previous);
  } else if (key === "Tab") {
    stepBox(event.shiftKey ? -1 : 1);
  } else if (page.busy) {
    handled = key.length === 1 || key === "Delete";  // a change is on its way: nothing else now
  } else if (key === "a" && event.shiftKey) {
    acceptAll();
  } else if (key === "a") {
    decide("accepted");
  } else if (key === "r" || key === "Delete") {
    decide("rejected");
  } else if (labelIndex >= 0 && labelIndex < labels().length) {
    if (page.drawing) {
      page.drawLabel = labels()[labelIndex];
      showMode();
    } else {
      relabel(labels()[labelIndex]);
    }
  } else if (key === "n") {
    page.drawing = !page.drawing;
    page.drawLabel = null;
    showMode();
  } else if (key === "e") {
    markDone(true);
  } else if (key === "z") {
    undo();
  } else if (key === "+" || key === "=") {
    zoom(ZOOM_STEP);
  } else if (key === "-" || key === "_") {
    zoom(1 / ZOOM_STEP);
  } else if (key === "0") {
    fit();
  } else if (key === "Escape") {
    if (page.drawing) {
      page.drawing = false;
      showMode();
    } else {
      location.hash = "#/";
    }
  } else {
    handled = false;
  }
  if (handled) event.preventDefault();
}

// ------------------------------------------------------------ the routes

// Shows the photograph of that id (none: stays).
function goTo(photographId) {
  if (photographId !== null && photographId !== undefined) location.hash = "#/photographs/" + photographId;
}

async function route() {
  const match = /^#\/photographs\/(\d+)$/.exec(location.hash);
  if (match) {
    $("list-view").hidden = true;
    $("photograph-view").hidden = false;
    await openPhotograph(Number(match[1]));
  } else {
    $("photograph-view").hidden = true;
    $("list-view").hidden = false;
    page.photograph = null;
    document.title = "Talvaro review";
    await showList();
    refreshProgress();
  }
}

async function refreshProgress() {
  try {
    showProgress((await call("GET", "/api/site")).progress);
  } catch (error) {
    say(error.message, "error");
  }
}

function showReviewer() {
  const fixed = page.site.reviewer;
  $("reviewer-fixed").hidden = !fixed;
  $("reviewer-name").hidden = Boolean(fixed);
  if (fixed) {
    $("reviewer-fixed").textContent = fixed;
  } else {
    $("reviewer-name").value = localStorage.getItem(REVIEWER_KEY) || "";
  }
}

async function start() {
  try {
    page.site = await call("GET", "/api/site");
  } catch (error) {
    say(error.message, "error");
    return;
  }
  showReviewer();
  showProgress(page.site.progress);
  const choice = $("filter-label");
  for (const label of labels()) choice.append(element("option", {value: label}, label));
  $("reviewer-name").addEventListener("input",
                                      () => localStorage.setItem(REVIEWER_KEY, $("reviewer-name").value.trim()));
  $("reviewer-name").addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === "Escape") $("reviewer-name").blur();  // back to the keys
  });
  $("filters").addEventListener("input", () => showList());
  $("filters").addEventListener("change", () => showList());
  $("filters").addEventListener("submit", (event) => event.preventDefault());
  $("export-button").addEventListener("click", exportTruth);
  $("help-button").addEventListener("click", toggleHelp);
  $("previous-button").addEventListener("click", () => goTo(page.photograph && page.photograph.previous));
  $("next-button").addEventListener("click", () => goTo(page.photograph && page.photograph.next));
  $("done-button").addEventListener("click", () => markDone(true));
  $("reopen-button").addEventListener("click", () => markDone(false));
  $("undo-button").addEventListener("click", undo);
  $("zoom-fit").addEventListener("click", fit);
  const stage = $("stage");
  stage.addEventListener("mousedown", startDrag);
  stage.addEventListener("wheel", (event) => {
    event.preventDefault();
    zoom(event.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP, event.clientX, event.clientY);
  }, {passive: false});
  document.addEventListener("keydown", onKey);
  // a button clicked gives the keys back (Space would press it again)
  document.addEventListener("click", (event) => {
    const button = event.target.closest && event.target.closest("button");
    if (button) button.blur();
  });
  document.addEventListener("keyup", (event) => {
    if (event.key === " ") page.spaceHeld = false;
  });
  window.addEventListener("resize", () => { if (page.photograph) fit(); });
  window.addEventListener("hashchange", route);
  document.body.dataset.ready = "1";
  await route();
}

start();

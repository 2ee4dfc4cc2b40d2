"""A gallery of converted animations: one static ``index.html`` that shows
every animation playing, with its numbers and its frames.

    from vekanim_tools.convert.gallery import Entry, write_gallery
    write_gallery("pictures", [Entry("walk.vek", "walk", record, [])])

`record` is the description that ``vekanim_tools.pictures.convert`` returns
(what ``animation.json`` holds), `folder` the animation's output folder
relative to the gallery's folder. The page is plain HTML, CSS and a little
JavaScript, all in the one file: nothing is fetched from the network, it
opens from the file system, and it stays quick with thousands of
animations: cards off screen are not laid out, animations load when they
come near the window, sprite sheets when their card is shown. Every name is
escaped; names that are not UTF-8 are shown with their bytes as ``\\xNN``.

The page keeps count of its pictures in ``#status``: ``data-pictures`` (how
many it shows), ``data-decoded`` (how many have loaded with a width above
zero), ``data-broken`` and, once every picture that was asked for has loaded
or failed, ``data-settled="1"``.
"""

from __future__ import annotations

import html
import os
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path, PurePath
from typing import Any
from urllib.parse import quote

from vekanim_tools._core.atomic import written
from vekanim_tools._core.jsonbytes import display, from_json

GALLERY_FILE = "index.html"
#: Frames shown in an animation's strip and table; the JSON lists them all.
MAX_LISTED_FRAMES = 200

Name = str | bytes | os.PathLike[str] | os.PathLike[bytes]


@dataclass(frozen=True)
class Entry:
    """One animation of the gallery: its source file, its output folder
    (relative to the gallery's folder), its description (None when it could
    not be converted) and the problems found in it, one line each."""

    source: Name
    folder: Name
    record: dict[str, Any] | None
    problems: Sequence[str] = field(default_factory=list)


_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def shown(value: Any) -> str:
    """A name as the page shows it: its bytes, undecodable ones and control
    characters as \\xNN; a JSON form of bytes (vekanim_tools.jsonbytes) is
    shown as the bytes it holds."""
    if isinstance(value, dict):
        value = from_json(value)
    text = display(value) if isinstance(value, (str, bytes, os.PathLike)) else str(value)
    return _CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", text)


def url(folder: Name, file: str) -> str:
    """A relative URL of `file` in `folder`, every byte of the name kept
    (percent-encoded)."""
    parts = [os.fsencode(p) for p in PurePath(os.fsdecode(folder)).parts if p not in ("", ".")]
    return "/".join(quote(p, safe="") for p in [*parts, os.fsencode(file)])


def _e(value: Any) -> str:
    return html.escape(str(value), quote=True)


def _flags(frame: dict[str, Any]) -> str:
    return " ".join(name for name in ("shadow", "background") if frame.get(name))


def _frame_strip(entry: Entry, record: dict[str, Any]) -> str:
    """The frames as a strip of cells cut from the sprite sheet (set as the
    cells' background when the strip is shown), shadow and background frames
    marked."""
    sheet = record.get("sheet") or {}
    frames = record.get("frames") or []
    if not sheet.get("file") or not frames:
        return ""
    cells = []
    for f in frames[:MAX_LISTED_FRAMES]:
        place = f.get("sheet") or {}
        flags = _flags(f)
        title = f"frame {f['index']}: {f['width']}x{f['height']} at ({f['offset_x']}, {f['offset_y']})"
        title += f", {flags}" if flags else ""
        cells.append(
            f'<span class="cell {flags}" title="{_e(title)}" style="width:{int(place.get("width", 0))}px;'
            f'height:{int(place.get("height", 0))}px;background-position:{-int(place.get("x", 0))}px '
            f'{-int(place.get("y", 0))}px"><i>{int(f["index"])}</i></span>'
        )
    more = len(frames) - MAX_LISTED_FRAMES
    tail = f'<span class="more">and {more} more</span>' if more > 0 else ""
    return f'<div class="strip" data-sheet="{_e(url(entry.folder, sheet["file"]))}">{"".join(cells)}{tail}</div>'


def _frame_table(entry: Entry, record: dict[str, Any]) -> str:
    frames = record.get("frames") or []
    rows = []
    for f in frames[:MAX_LISTED_FRAMES]:
        name = f.get("file")
        link = f'<a href="{_e(url(entry.folder, name))}">{_e(name)}</a>' if name else "(no picture)"
        rows.append(
            f"<tr><td>{int(f['index'])}</td><td>{link}</td><td>{int(f['width'])}x{int(f['height'])}</td>"
            f"<td>{int(f['offset_x'])}, {int(f['offset_y'])}</td><td>{_e(_flags(f))}</td></tr>"
        )
    more = len(frames) - MAX_LISTED_FRAMES
    if more > 0:
        rows.append(f'<tr><td colspan="5">and {more} more: see animation.json</td></tr>')
    return (
        "<details><summary>frames</summary><table><thead><tr><th>#</th><th>file</th><th>size</th>"
        f"<th>offset x, y</th><th>flags</th></tr></thead><tbody>{''.join(rows)}</tbody></table></details>"
    )


def _facts(record: dict[str, Any]) -> str:
    frames = record.get("frames") or []
    anim = record.get("animation") or {}
    palette = record.get("palette") or {}
    shadows = [f["index"] for f in frames if f.get("shadow")]
    backgrounds = [f["index"] for f in frames if f.get("background")]
    xs = [f["offset_x"] for f in frames]
    ys = [f["offset_y"] for f in frames]
    facts = [
        ("frames", f"{int(record.get('frame_count', len(frames)))} ({len(anim.get('frames') or [])} play)"),
        ("size", f"{int(anim.get('width', 0))}x{int(anim.get('height', 0))}, origin at "
                 f"{int(anim.get('origin_x', 0))}, {int(anim.get('origin_y', 0))}"),
        ("offsets", f"x {min(xs)} to {max(xs)}, y {min(ys)} to {max(ys)}" if frames else "none"),
        ("palette", shown(palette.get("reference", "")) + (f" (used: {shown(palette['file'])})" if palette.get("file") else "")),
    ]
    if shadows:
        facts.append(("shadow frames", ", ".join(map(str, shadows))))
    if backgrounds:
        facts.append(("background frame", ", ".join(map(str, backgrounds))))
    return "<dl>" + "".join(f"<dt>{_e(k)}</dt><dd>{_e(v)}</dd>" for k, v in facts) + "</dl>"


def _player(entry: Entry, record: dict[str, Any]) -> str:
    anim = record.get("animation") or {}
    files = anim.get("files") or []
    chosen = next((f for f in ("animation.apng", "animation.gif") if f in files), None)
    if chosen is None:
        return '<div class="player none">no GIF or APNG made</div>'
    return (
        f'<div class="player"><img loading="lazy" decoding="async" alt="" src="{_e(url(entry.folder, chosen))}"'
        f' width="{int(anim.get("width", 1))}" height="{int(anim.get("height", 1))}"></div>'
    )


def card(entry: Entry) -> str:
    """The HTML of one animation."""
    title = shown(entry.folder)
    source = shown(entry.source)
    key = f"{title} {source}".lower()
    problems = "".join(f"<li>{_e(shown(p))}</li>" for p in entry.problems)
    problems_html = f'<ul class="problems">{problems}</ul>' if problems else ""
    record = entry.record
    if record is None:
        return (
            f'<article class="anim failed" data-key="{_e(key)}"><div class="player none">not converted</div>'
            f'<h2>{_e(title)}</h2><p class="path">{_e(source)}</p>{problems_html}</article>'
        )
    return (
        f'<article class="anim" data-key="{_e(key)}">{_player(entry, record)}'
        f'<h2>{_e(title)}</h2><p class="path">{_e(source)}</p>{_facts(record)}{problems_html}'
        f"{_frame_strip(entry, record)}{_frame_table(entry, record)}</article>"
    )


STYLE = """
:root { color-scheme: light dark; font: 14px/1.4 system-ui, sans-serif; }
body { margin: 0 1rem 2rem; }
header { position: sticky; top: 0; z-index: 1; display: flex; gap: 1rem; align-items: baseline;
  padding: .6rem 0; background: Canvas; border-bottom: 1px solid #8884; }
header h1 { font-size: 1.2rem; margin: 0; }
#filter { flex: 0 1 24rem; font: inherit; padding: .2rem .4rem; }
#status { margin: 0; color: GrayText; }
main { display: grid; grid-template-columns: repeat(auto-fill, minmax(20rem, 1fr)); gap: 1rem; margin-top: 1rem; }
.anim { border: 1px solid #8886; border-radius: 6px; padding: .6rem; min-width: 0;
  content-visibility: auto; contain-intrinsic-size: auto 30rem; }
.anim.failed { border-color: #c33; }
.anim h2 { font-size: 1rem; margin: .4rem 0 0; overflow-wrap: anywhere; }
.path { margin: 0; color: GrayText; font-size: .85rem; overflow-wrap: anywhere; }
.player { display: flex; justify-content: center; align-items: center; height: 12rem;
  background: repeating-conic-gradient(#8883 0 25%, #0000 0 50%) 0 0 / 16px 16px; }
.player img { width: 100%; height: 100%; object-fit: contain; image-rendering: pixelated; }
.player.none { color: GrayText; }
dl { display: grid; grid-template-columns: auto 1fr; gap: 0 .6rem; margin: .4rem 0; font-size: .85rem; }
dt { color: GrayText; } dd { margin: 0; overflow-wrap: anywhere; }
.problems { color: #c33; margin: .4rem 0; padding-left: 1.2rem; font-size: .85rem; overflow-wrap: anywhere; }
.strip { display: flex; gap: 4px; overflow-x: auto; align-items: flex-start; padding: 4px 0;
  background: repeating-conic-gradient(#8882 0 25%, #0000 0 50%) 0 0 / 12px 12px; }
.cell { position: relative; flex: none; min-width: 4px; min-height: 4px; outline: 1px solid #8886;
  background-image: var(--sheet, none); background-repeat: no-repeat; }
.cell i { position: absolute; left: 1px; top: 0; font: 9px monospace; color: #888; }
.cell.shadow { outline: 2px dashed #37c; }
.cell.background { outline: 2px solid #c83; }
.more { align-self: center; color: GrayText; white-space: nowrap; }
table { border-collapse: collapse; font-size: .8rem; }
td, th { padding: 0 .5rem 0 0; text-align: left; }
[hidden] { display: none !important; }
"""

SCRIPT = """
(() => {
  const status = document.getElementById("status");
  let asked = 0, decoded = 0, broken = 0;
  const total = document.querySelectorAll(".player img").length + document.querySelectorAll(".strip").length;
  status.dataset.pictures = total;
  const show = () => {
    status.dataset.decoded = decoded;
    status.dataset.broken = broken;
    status.dataset.settled = decoded + broken === total ? "1" : "0";
    const cards = document.querySelectorAll(".anim");
    const visible = document.querySelectorAll(".anim:not([hidden])").length;
    status.textContent = `${visible} of ${cards.length} animations shown; ${decoded} of ${total} pictures loaded`
      + (broken ? `, ${broken} broken` : "");
  };
  const settle = (ok) => { if (ok) decoded++; else broken++; show(); };
  for (const img of document.querySelectorAll(".player img")) {
    const done = () => settle(img.naturalWidth > 0);
    if (img.complete && img.naturalWidth > 0) done();
    else { img.addEventListener("load", done, {once: true}); img.addEventListener("error", done, {once: true}); }
  }
  // A strip's sheet is loaded when the strip comes near the window.
  const loadSheet = (strip) => {
    const img = new Image();
    img.onload = () => { strip.style.setProperty("--sheet", `url("${strip.dataset.sheet}")`); settle(img.naturalWidth > 0); };
    img.onerror = () => { strip.classList.add("broken"); settle(false); };
    img.src = strip.dataset.sheet;
  };
  const near = new IntersectionObserver((seen) => {
    for (const e of seen) if (e.isIntersecting) { near.unobserve(e.target); loadSheet(e.target); }
  }, {rootMargin: "400px"});
  document.querySelectorAll(".strip").forEach((s) => near.observe(s));
  // The filter: every word must occur in the name or path; a page address
  // ending in #WORDS opens with them.
  const filter = document.getElementById("filter");
  const apply = () => {
    const words = filter.value.toLowerCase().split(/\\s+/).filter(Boolean);
    for (const c of document.querySelectorAll(".anim")) c.hidden = !words.every((w) => c.dataset.key.includes(w));
    show();
  };
  filter.addEventListener("input", apply);
  if (location.hash.length > 1) filter.value = decodeURIComponent(location.hash.slice(1));
  apply();
})();
"""


def page(entries: Iterable[Entry], title: str = "vekanim gallery") -> str:
    """The whole gallery page."""
    cards = "\n".join(card(e) for e in entries)
    return (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>{_e(title)}</title><style>{STYLE}</style></head><body>"
        f'<header><h1>{_e(title)}</h1><input id="filter" type="search" placeholder="filter by name"'
        ' aria-label="filter by name" autofocus><p id="status" aria-live="polite"></p></header>'
        f"<main>\n{cards}\n</main><script>{SCRIPT}</script></body></html>\n"
    )


def write_gallery(out_dir: str | os.PathLike[str], entries: Iterable[Entry], title: str = "vekanim gallery") -> Path:
    """Writes ``index.html`` into out_dir (through a temporary name, so that an
    earlier gallery is replaced whole or not at all) and returns its path."""
    path = Path(out_dir) / GALLERY_FILE
    text = page(entries, title)
    with written(path) as tmp:
        tmp.write_text(text, encoding="utf-8")
    return path

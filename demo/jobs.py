"""The three jobs that a host has. Each takes a directory and a progress
reporter, and returns what became of every document or folder."""

import threading
from dataclasses import dataclass
from pathlib import Path

from rich.table import Table
from rich.text import Text
from rich.tree import Tree

import lib.ai as ai
from logger import logger


@dataclass
class Settings:
    model: dict  # llm_type, model_name, api_base, api_key
    is_local: bool
    language: str
    workers: int


@dataclass
class Outcome:
    picture: object  # for rich to print
    results: dict  # name -> where it went, or its new name
    successes: int
    failures: list  # the error texts of what failed


def shown(*parts):
    """Names are data: no markup, and printable even when they are not valid Unicode."""
    return Text("".join(map(str, parts)).encode("utf-8", "replace").decode())


def files_in(directory):
    return [path for path in sorted(directory.rglob("*")) if path.is_file()]


def draw(title, tree, entries_key, name_key):
    """A category tree as a picture, and as {name: "category/subcategory"}."""
    picture, places = Tree(shown(title)), {}
    for category, node in sorted(tree["categories"].items()):
        branch = picture.add(shown(category), style="bold")
        for subcategory, leaf in sorted(node["subcategories"].items()):
            names = sorted(entry[name_key] for entry in leaf[entries_key])
            branch.add(shown(subcategory, ": ", ", ".join(names)), style="not bold")
            places |= dict.fromkeys(names, f"{category}/{subcategory}")
    for entry in tree["unclassified"]:
        picture.add(shown("not classified: ", entry[name_key], " (", entry["error"], ")"), style="red")
    return picture, places


def organise(directory, output, settings, report):
    files = files_in(directory)

    def progress(count):
        # De-duplication and the last step report from the calling thread, on other scales.
        if threading.current_thread() is not threading.main_thread():
            report(count / len(files))

    tree = ai.process_directory(
        [{"file_path": str(path), "file": path.name} for path in files],
        str(output),
        is_local=settings.is_local,
        max_workers=settings.workers,
        progress_callback=progress,
        enable_deduplication=True,
        language=settings.language,
        **settings.model,
    )
    picture, places = draw(f"{len(files)} documents", tree, "files", "filename")
    leaves = [leaf for node in tree["categories"].values() for leaf in node["subcategories"].values()]
    listed = {entry["original_path"] for entry in sum((leaf["files"] for leaf in leaves), tree["unclassified"])}
    for path in files:
        if str(path) not in listed:
            picture.add(shown("left out as a duplicate: ", path.relative_to(directory)), style="dim")
            places[path.name] = "duplicate"
    # A file whose model failed is in the tree too, under a fallback category; the run's statistics know better.
    counts = [int(line.split()[-1]) for line in map(str, logger.lines("info")) if line.startswith("成功处理: ")]
    failures = [entry["error"] for entry in tree["unclassified"]]
    return Outcome(picture, places, counts[-1] if counts else 0, failures)


def rename(directory, output, settings, report):
    model = settings.model
    records = ai.rename_files_batch(
        [str(path) for path in files_in(directory)],
        ai.create_llm(**model),
        model["api_key"] or "",
        settings.is_local,
        max_workers=settings.workers,
        progress_callback=lambda percent: report(percent / 100),
        language=settings.language,
        api_base=model["api_base"],
        model_name=model["model_name"],
    )
    table = Table("document", "proposed name")
    for record in records:
        proposal = f"failed: {record['error']}" if record["status"] == "error" else record["new_filename"]
        table.add_row(shown(Path(record["original_path"]).relative_to(directory)), shown(proposal))
    names = {record["original_filename"]: record["new_filename"] for record in records}
    failures = [record["error"] for record in records if record["status"] == "error"]
    return Outcome(table, names, sum(record["status"] == "success" for record in records), failures)


def folders(directory, output, settings, report):
    # The scan lists every depth, but the inner folders travel with the outer ones.
    found = [folder for folder in ai.scan_folder_structure(str(directory)) if Path(folder["parent_path"]) == directory]
    tree = ai.process_folder_classification(
        found,
        str(output),
        max_workers=settings.workers,
        progress_callback=lambda count: report(count / len(found)),
        language=settings.language,
        **settings.model,
    )
    copies = ai.move_or_copy_folders(tree, str(output), is_copy=True)
    picture, _ = draw(f"{len(copies['success'])} of {len(found)} folders copied", tree, "folders", "folder_name")
    for entry in copies["failed"]:
        picture.add(shown("not copied: ", entry["source"], " (", entry["error"], ")"), style="red")
    targets = {Path(copy["source"]).name: Path(copy["target"]) for copy in copies["success"]}
    places = {name: target.parent.relative_to(output).as_posix() for name, target in targets.items() if target.is_dir()}
    failures = [entry["error"] for entry in tree["unclassified"] + copies["failed"]]
    return Outcome(picture, places, len(places), failures)

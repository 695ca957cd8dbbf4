"""Folder trees on disk, and the placed-folder records that name them, for the folder tests."""

from pathlib import Path


def make_tree(root, files):
    """``files``: relative path -> bytes (None: an empty directory), made in the order given."""
    for relative, data in files.items():
        path = root / relative
        if data is None:
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
    return root


def entry(path, name=None):
    return {
        "original_path": str(path),
        "folder_name": Path(path).name if name is None else name,
        "relative_path": "",
        "confidence": 0.9,
    }


def tree(*placements):
    """(category, subcategory, [entries]) ... -> organized_folders."""
    categories = {}
    for category, subcategory, entries in placements:
        node = categories.setdefault(category, {"subcategories": {}})
        node["subcategories"][subcategory] = {"folders": list(entries)}
    return {"categories": categories, "unclassified": []}

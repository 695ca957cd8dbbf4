"""Fails when a source file includes a header of another area or of a higher floor."""

import re
import sys
from pathlib import Path

SOURCES = Path(__file__).resolve().parent.parent / "src" / "ai"
FLOORS = ["bridge", "records", "chat"]

faults = []
for path in sorted(SOURCES.glob("*/*.?pp")):
    folder = path.parent.name
    allowed = {folder, *(FLOORS[: FLOORS.index(folder)] if folder in FLOORS else FLOORS)}
    for included in re.findall(r'#include "ai/(\w+)/', path.read_text(encoding="utf-8")):
        if included not in allowed:
            faults.append(f"{path} includes a header of {included}/")
sys.exit("\n".join(faults) or None)

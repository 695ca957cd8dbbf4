"""Costs of the module frame, each printed as a ratio against a peer measured
in the same run:

(a) importing lib.ai against importing the same libraries from plain Python
    (both in fresh interpreters, best of several runs);
(b) a call guarded by timeout_decorator against a direct call, and against
    the same guard written in plain Python (thread + two queues + join).

Run: .venv/bin/python benchmarks/bench_frame.py [--runs N]
"""

import argparse
import os
import pathlib
import queue
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOST = ROOT / "host"

PLAIN_IMPORTS = """
import os, sys, traceback, re, tempfile, time, threading, subprocess
import json, hashlib, shutil, logging, signal, gc, base64, random
from pathlib import Path
from typing import Any, Callable, Dict, List, Literal, Optional, Tuple, Union
from logger import logger
from concurrent.futures import ThreadPoolExecutor, TimeoutError, as_completed
import pypdf, docx, pptx, openpyxl
from bs4 import BeautifulSoup
import pandas as pd, docx2txt, xlrd, extract_msg, python_calamine
try:
    import odfpy
except ImportError:
    pass
subprocess.call(["which", "antiword"], stdout=subprocess.PIPE)
from langchain_openai import ChatOpenAI
from langchain.prompts import ChatPromptTemplate
from langchain.output_parsers import PydanticOutputParser
from pydantic import BaseModel, Field
from langchain.schema import Document, SystemMessage, HumanMessage
from PIL import Image, ImageEnhance, ImageFilter
import pytesseract, requests
import cv2, numpy as np
from langchain_community.llms import Ollama
from langchain.callbacks.manager import CallbackManager
from langchain.callbacks.streaming_stdout import StreamingStdOutCallbackHandler
from collections import defaultdict
from queue import Queue
"""


def timed_import(code, runs):
    program = "import time\nt0 = time.perf_counter()\n" + code + "\nprint(time.perf_counter() - t0)\n"
    env = dict(os.environ, PYTHONPATH=str(HOST))
    samples = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=env, check=True)
        samples.append(float(out.stdout.strip().splitlines()[-1]))
    return min(samples)


def python_guard(seconds):
    """The guard in plain Python, as a reference for the C++ one."""

    def decorator(func):
        def wrapper(*args, **kwargs):
            results, errors = queue.Queue(), queue.Queue()

            def target():
                try:
                    results.put(func(*args, **kwargs))
                except Exception as e:  # noqa: BLE001
                    errors.put(e)

            thread = threading.Thread(target=target)
            thread.daemon = True
            thread.start()
            thread.join(seconds)
            if thread.is_alive():
                raise TimeoutError
            if not errors.empty():
                raise errors.get()
            return results.get()

        return wrapper

    return decorator


def per_call(fn, calls):
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()

    plain = timed_import(PLAIN_IMPORTS, args.runs)
    module = timed_import("import lib.ai", args.runs)
    print(
        f"(a) import lib.ai: {module * 1000:.0f} ms; same libraries from plain Python: {plain * 1000:.0f} ms; "
        f"ratio {module / plain:.3f}"
    )

    sys.path.insert(0, str(HOST))
    import lib.ai as ai

    def noop():
        return 1

    direct = per_call(noop, args.calls)
    guarded = per_call(ai.timeout_decorator(30)(noop), args.calls)
    reference = per_call(python_guard(30)(noop), args.calls)
    print(
        f"(b) guarded call: {guarded * 1e6:.1f} us; direct call: {direct * 1e6:.2f} us "
        f"(overhead {guarded - direct:.2e} s per call); plain-Python guard: {reference * 1e6:.1f} us; "
        f"ratio to plain-Python guard {guarded / reference:.3f}"
    )


if __name__ == "__main__":
    main()

"""Stand-in for the host's ``lib.async_scanner``: the result cache and the
worker-count advice of a directory run.

Tests script both through the module-level objects: ``cache_manager`` keeps
results in memory (and can be made to fail), ``thread_manager`` answers with
``workers`` (or raises ``error`` when one is set).
"""

import threading


class CacheManager:
    def __init__(self):
        self._lock = threading.Lock()
        self.store = {}
        self.fail = False
        self.saved = []

    def get_cache_key(self, file_path):
        if self.fail:
            raise RuntimeError("cache unavailable")
        return f"key::{file_path}"

    def get_cached_result(self, key):
        if self.fail:
            raise RuntimeError("cache unavailable")
        with self._lock:
            return self.store.get(key)

    def save_result(self, key, record):
        if self.fail:
            raise RuntimeError("cache unavailable")
        with self._lock:
            self.store[key] = record
            self.saved.append((key, record))

    def clear(self):
        with self._lock:
            self.store.clear()
            self.saved.clear()
        self.fail = False


class ThreadManager:
    def __init__(self):
        self.workers = 4
        self.error = None
        self.calls = []

    def get_workers_for_task(self, task_type, file_count, complexity=None):
        self.calls.append((task_type, file_count, complexity))
        if self.error is not None:
            raise self.error
        return self.workers


cache_manager = CacheManager()
thread_manager = ThreadManager()

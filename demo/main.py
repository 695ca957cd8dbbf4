"""A small host for lib.ai.

  organise  classify documents into a category tree, without duplicates (only prints)
  rename    propose file names from the documents' content (only prints)
  folders   classify folders by name and copy them into a category tree

Without options it works on sample documents, with a keyword stand-in for the
chat model. Your own documents are never changed, and nothing is sent anywhere
but to the model that you name.
"""

import argparse
import contextlib
import os
import re
import signal
import sys
import tempfile
import warnings
from pathlib import Path

from rich.console import Console
from rich.progress import Progress

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))


class Failure(Exception):
    """Ends the demo with one line and a non-zero status."""


# How long each job waits on a service that takes its requests and never answers, and why: the
# README's "What it does not do" tells the same, with what a user can do about it.
WAITS = {
    "try": "the first request waits 30 s, three times",
    "organise": "a classification waits at most 30 s a document",
    "rename": "renaming waits for up to 4 requests of 120 s a document",
    "folders": "folder sorting waits up to 600 s a folder",
}
# The words of a request or a guard that gave up waiting: the client library's, httpx's, the module's.
TIMED_OUT = re.compile(r"timed out|timeout|函数执行超时|看门狗超时", re.IGNORECASE)


def waited_in_vain(job, failures):
    """One clause for the end line when the service did not answer in time, else ""."""
    if not any(TIMED_OUT.search(str(text)) for text in failures):
        return ""
    return f"the model did not answer in time; {WAITS[job]} (see the README: What it does not do)"


class OneLineParser(argparse.ArgumentParser):
    """Refuses a bad argument with one line, as every other failure of the demo ends."""

    def error(self, message):
        self.exit(2, f"error: {message}\n")


def worker_count(text):
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"a whole number of at least 1, not {text!r}")
    return count


def parse_arguments():
    parser = OneLineParser(
        prog="run-demo.sh", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("job", nargs="?", default="organise", choices=["organise", "rename", "folders"])
    parser.add_argument("--documents", type=Path, metavar="DIR", help="your own directory, in place of the samples")
    parser.add_argument("--output", type=Path, metavar="DIR", help="where `folders` copies to")
    service = parser.add_mutually_exclusive_group()
    service.add_argument("--endpoint", metavar="URL", help="base URL of an OpenAI-compatible service (.../v1)")
    service.add_argument("--ollama", action="store_true", help="the local Ollama server")
    parser.add_argument("--model", help="model name (default: gpt-3.5-turbo, or llama3 with --ollama)")
    parser.add_argument(
        "--key-env", default="OPENAI_API_KEY", metavar="NAME", help="variable with the endpoint's key, if it needs one"
    )
    parser.add_argument("--workers", type=worker_count, default=4, metavar="N", help="how many at once (default: 4)")
    parser.add_argument("--language", default="Chinese", choices=["Chinese", "English"])
    parser.add_argument("--log", action="store_true", help="print the module's log")
    parser.add_argument("--check", action="store_true", help="fail on a misplaced sample or an error in the log")
    return parser.parse_args()


def check_directories(args):
    if args.documents is None:
        return
    if not args.documents.is_dir():
        raise Failure(f"no such directory: {args.documents}")
    if args.job == "folders" and args.output is None:
        raise Failure("name the directory to copy into with --output")
    if args.output and args.output.resolve().is_relative_to(args.documents.resolve()):
        raise Failure("--output must lie outside --documents, which is never changed")


def start_host(echo_log):
    """Imports the module as a host does, and connects the stand-in OCR service to its Tesseract recogniser."""
    # LangChain would send every prompt to its tracing service when the environment says so.
    for name in [name for name in os.environ if name.startswith(("LANGCHAIN_", "LANGSMITH_"))]:
        del os.environ[name]
    from logger import logger

    logger.echo = echo_log
    import lib.ai as ai
    from lib.ocr_optimizer import ocr_optimizer

    warnings.simplefilter("ignore")
    # The stand-in lib.api_manager answers in its place; this is a second lock on the same door.
    ai.MOONSHOT_BASE_URL = "http://127.0.0.1:9/v1"
    ocr_optimizer.handler = lambda image_path, max_chars, **_: (
        ai.recognize_image_with_basic_ocr(image_path, max_chars),
        "Tesseract",
    )
    return ai, logger


def choose_model(args, cleanup):
    """The model's description and its settings."""
    if args.ollama:
        name = args.model or "llama3"
        return f"{name} on the local Ollama server", dict(
            llm_type="ollama", model_name=name, api_base=None, api_key=None
        )
    name = args.model or "gpt-3.5-turbo"
    if args.endpoint:
        # The client library insists on some key, also for a service that takes none.
        key = os.environ.get(args.key_env) or "not-needed"
        return f"{name} at {args.endpoint}", dict(
            llm_type="custom", model_name=name, api_base=args.endpoint, api_key=key
        )

    import keyword_model

    from servers import ChatServer

    server = cleanup.enter_context(ChatServer())
    server.handler = keyword_model.answer
    return "a keyword stand-in, not a language model (see --endpoint and --ollama)", dict(
        llm_type="custom", model_name=name, api_base=server.url, api_key="not-needed"
    )


def try_model(ai, description, model):
    try:
        ai.create_llm(**model).invoke("你好")
    except Exception as error:
        late = waited_in_vain("try", [str(error)])
        raise Failure(f"cannot use {description}: {error}" + (f" ({late})" if late else "")) from None


def remove_what_stayed_empty(output):
    """After a failed or interrupted job: the output directory that it made, and the category and
    subcategory directories in it, where they stayed empty. A copied folder, empty or not, stays."""
    with contextlib.suppress(OSError):
        categories = [entry for entry in output.iterdir() if entry.is_dir()]
        subcategories = [entry for category in categories for entry in category.iterdir() if entry.is_dir()]
        for directory in [*subcategories, *categories, output]:
            with contextlib.suppress(OSError):
                directory.rmdir()


def check_against_samples(job, outcome, errors):
    import samples

    expected = {
        "organise": {sample.name: sample.place for sample in samples.DOCUMENTS},
        "rename": {sample.name: sample.new_name for sample in samples.DOCUMENTS},
        "folders": samples.FOLDERS,
    }[job]
    for name, wanted in expected.items():
        if outcome.results.get(name) != wanted:
            raise Failure(f"{name}: expected {wanted}, got {outcome.results.get(name)}")
    if errors:
        raise Failure(f"the log holds an error: {errors[0]}")


def run(args, cleanup, interrupts):
    check_directories(args)
    if args.output and not args.output.exists():
        cleanup.push(lambda failed, *_: failed and remove_what_stayed_empty(args.output.resolve()))
    ai, logger = start_host(args.log)
    import jobs
    import samples

    console = Console(file=sys.stdout, highlight=False)
    # The Ollama kind streams its tokens to standard output.
    cleanup.enter_context(contextlib.redirect_stdout(cleanup.enter_context(open(os.devnull, "w"))))

    description, model = choose_model(args, cleanup)
    try_model(ai, description, model)
    console.print(jobs.shown("model: ", ai._mask_secrets(description)), soft_wrap=True)

    scratch = Path(cleanup.enter_context(tempfile.TemporaryDirectory(prefix="lib_ai_demo_"))).resolve()
    directory = (args.documents or scratch / "samples").resolve()
    if args.documents is None:
        directory.mkdir()
        (samples.write_folders if args.job == "folders" else samples.write_documents)(directory)
    output = args.output.resolve() if args.output and args.job == "folders" else scratch / "output"

    settings = jobs.Settings(model, args.ollama, args.language, args.workers)
    quiet = args.log or not console.is_terminal
    with Progress(console=console, transient=True, redirect_stdout=False, disable=quiet) as progress:
        bar = progress.add_task(args.job, total=1)
        outcome = getattr(jobs, args.job)(
            directory, output, settings, lambda done: progress.update(bar, completed=done)
        )
    if interrupts.count:
        # A directory run takes the first Ctrl-C itself and finishes the documents it has
        # queued; the user still asked the demo to stop.
        raise KeyboardInterrupt
    console.print(outcome.picture)

    errors = logger.lines("error")
    if args.check:
        check_against_samples(args.job, outcome, errors)
    late = waited_in_vain(args.job, outcome.failures + errors)
    if outcome.successes == 0:
        reason = late or (errors[-1] if errors else f"in {directory}")
        raise Failure(f"nothing succeeded: {reason}")
    if errors:
        console.print(f"{len(errors)} errors in the log; --log shows them" + (f": {late}" if late else ""))


class Interrupts:
    """Ctrl-C as Python raises it, counted: the module may catch one and carry on."""

    def __init__(self):
        self.count = 0

    def __call__(self, signum, frame):
        self.count += 1
        raise KeyboardInterrupt


def main():
    interrupts = Interrupts()
    signal.signal(signal.SIGINT, interrupts)
    try:
        args = parse_arguments()
        with contextlib.ExitStack() as cleanup:
            run(args, cleanup, interrupts)
    except KeyboardInterrupt:
        # The clean-up above has run: the samples and whatever the job left half made are gone.
        sys.stderr.write("interrupted\n")
        sys.exit(130)
    except (Failure, OSError) as failure:
        line = " ".join(str(failure).split())
        if ai := sys.modules.get("lib.ai"):
            line = ai._mask_secrets(line)
        sys.exit(f"error: {line}")


if __name__ == "__main__":
    main()

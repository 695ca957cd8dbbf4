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
import sys
import tempfile
import warnings
from pathlib import Path

from rich.console import Console
from rich.progress import Progress

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))


class Failure(Exception):
    """Ends the demo with one line and a non-zero status."""


def parse_arguments():
    parser = argparse.ArgumentParser(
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
    parser.add_argument("--workers", type=int, default=4)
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
        raise Failure(f"cannot use {description}: {error}") from None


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


def run(args, cleanup):
    check_directories(args)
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
    console.print(outcome.picture)

    errors = logger.lines("error")
    if args.check:
        check_against_samples(args.job, outcome, errors)
    if outcome.successes == 0:
        raise Failure(f"nothing succeeded: {errors[-1]}" if errors else f"nothing succeeded in {directory}")
    if errors:
        console.print(f"{len(errors)} errors in the log; --log shows them")


def main():
    args = parse_arguments()
    try:
        with contextlib.ExitStack() as cleanup:
            run(args, cleanup)
    except (Failure, OSError) as failure:
        line = " ".join(str(failure).split())
        if ai := sys.modules.get("lib.ai"):
            line = ai._mask_secrets(line)
        sys.exit(f"error: {line}")


if __name__ == "__main__":
    main()

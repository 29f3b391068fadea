"""Repairs and checks a Tarnhold content pack through libtrovemend's C interface (ctypes).

    import trovemend
    result = trovemend.repair("Content.vrac",
                              on_status=print,
                              on_problem=lambda problem: print(problem.text))
    print(result.outcome_text, files_to_download_again(result.problems))

A Run cancels: run.cancel() from any thread stops run.repair() (or run.check()) at its next
safe point, and the result's outcome is CANCELLED. An exception raised in a callback cancels
the run too and is raised again from repair() once the run has stopped. The library is found
through $TROVEMEND_LIBRARY, else as libtrovemend.so.1 (trovemend.dll on Windows) on the
system's search path.
"""

import ctypes
import ctypes.util
import os
import sys
from typing import Callable, List, NamedTuple, Optional

OK, CANCELLED, NOT_A_PACK, CANNOT_OPEN, FAILED, INVALID_ARGUMENT, OUT_OF_MEMORY, BUSY = range(8)
KIND_MEND, KIND_INFORMATION, KIND_FATAL = 1, 2, 3
VERDICT_NOTHING_TO_MEND, VERDICT_WOULD_MEND, VERDICT_CANNOT_FINISH = 0, 1, 2
PHASE_UNKNOWN = 0xFFFFFFFF
ABSENT = 0xFFFFFFFFFFFFFFFF
REQUEST_FULL_COMPACTION = 2


class _Problem(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("code", ctypes.c_uint32),
                ("kind", ctypes.c_uint32), ("phase", ctypes.c_uint32),
                ("offset", ctypes.c_uint64), ("length", ctypes.c_uint64),
                ("count", ctypes.c_uint64), ("path", ctypes.c_char_p),
                ("text", ctypes.c_char_p)]


class _Options(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("full_compaction", ctypes.c_int32),
                ("hash_threads", ctypes.c_uint32)]


_Callback = ctypes.CFUNCTYPE  # the C side declares every callback cdecl
_StatusFn = _Callback(None, ctypes.c_void_p, ctypes.c_char_p)
_ProgressFn = _Callback(None, ctypes.c_void_p, ctypes.c_double)
_StageFn = _Callback(None, ctypes.c_void_p, ctypes.c_int32)
_LineFn = _Callback(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32)
_ProblemFn = _Callback(None, ctypes.c_void_p, ctypes.POINTER(_Problem))
_LogFn = _Callback(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p)
_RequestFn = _Callback(ctypes.c_int32, ctypes.c_void_p)
_AcknowledgedFn = _Callback(None, ctypes.c_void_p)


class _Callbacks(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("user", ctypes.c_void_p),
                ("status", _StatusFn), ("progress", _ProgressFn), ("stage", _StageFn),
                ("line", _LineFn), ("problem", _ProblemFn), ("log", _LogFn),
                ("pending_request", _RequestFn), ("request_acknowledged", _AcknowledgedFn)]


class _Result(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("outcome", ctypes.c_int32),
                ("pack_size", ctypes.c_uint64), ("problem_total", ctypes.c_uint64),
                ("message", ctypes.c_char_p),
                ("problem_counts", ctypes.POINTER(ctypes.c_uint64)),
                ("problem_code_count", ctypes.c_uint32)]


class _CheckResult(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("outcome", ctypes.c_int32),
                ("verdict", ctypes.c_int32), ("problem_count", ctypes.c_uint32),
                ("problems", ctypes.POINTER(_Problem)), ("pack_size", ctypes.c_uint64),
                ("size_after_compaction", ctypes.c_uint64), ("message", ctypes.c_char_p)]


# The stable codes of problems a launcher acts on (trovemend.h names them all).
PROBLEM_ORPHANED_FILE_FREED = 214
PROBLEM_ORPHANED_DIRECTORY_FREED = 215
PROBLEM_HASH_REPAIRED = 216
PROBLEM_PACK_NOT_SUPPORTED = 500
PROBLEM_PACK_CANNOT_BE_OPENED = 501


class Problem(NamedTuple):
    """One problem: a stable code (PROBLEM_...), its kind, the fields it carries (None where
    it carries none) and the text the tool shows. A freed orphan's path is its name."""
    code: int
    kind: int
    phase: Optional[int]
    offset: Optional[int]
    length: Optional[int]
    count: Optional[int]
    path: Optional[str]
    text: str


class RepairResult(NamedTuple):
    outcome: int
    pack_size: int
    message: str
    problems: List[Problem]
    counts: List[int]  # counts[code]: how many problems of that code

    @property
    def outcome_text(self) -> str:
        return code_text(self.outcome)


class CheckResult(NamedTuple):
    outcome: int
    verdict: int
    problems: List[Problem]
    pack_size: int
    size_after_compaction: Optional[int]
    message: str


def _load():
    name = os.environ.get("TROVEMEND_LIBRARY")
    if not name:
        if sys.platform == "win32":
            name = "trovemend.dll"
        else:
            name = ctypes.util.find_library("trovemend") or "libtrovemend.so.1"
    library = ctypes.CDLL(name)
    library.trovemend_version.restype = ctypes.c_char_p
    library.trovemend_version.argtypes = []
    library.trovemend_code_text.restype = ctypes.c_char_p
    library.trovemend_code_text.argtypes = [ctypes.c_int32]
    library.trovemend_run_create.restype = ctypes.c_int32
    library.trovemend_run_create.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    library.trovemend_run_destroy.restype = None
    library.trovemend_run_destroy.argtypes = [ctypes.c_void_p]
    library.trovemend_cancel.restype = None
    library.trovemend_cancel.argtypes = [ctypes.c_void_p]
    library.trovemend_repair.restype = ctypes.c_int32
    library.trovemend_repair.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                         ctypes.POINTER(_Options),
                                         ctypes.POINTER(_Callbacks), ctypes.POINTER(_Result)]
    library.trovemend_check.restype = ctypes.c_int32
    library.trovemend_check.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                        ctypes.POINTER(_Options),
                                        ctypes.POINTER(_Callbacks),
                                        ctypes.POINTER(_CheckResult)]
    return library


_library = _load()


def version() -> str:
    return _library.trovemend_version().decode()


def files_to_download_again(problems: List[Problem]) -> List[str]:
    """The names of the files and directories the repair had to free: no directory reached
    them, so the player downloads them again."""
    return [p.path for p in problems if p.path is not None and
            p.code in (PROBLEM_ORPHANED_FILE_FREED, PROBLEM_ORPHANED_DIRECTORY_FREED)]


def code_text(code: int) -> str:
    return _library.trovemend_code_text(code).decode()


def _optional(value: int) -> Optional[int]:
    return None if value == ABSENT else value


def _problem_of(raw: _Problem) -> Problem:
    return Problem(raw.code, raw.kind, None if raw.phase == PHASE_UNKNOWN else raw.phase,
                   _optional(raw.offset), _optional(raw.length), _optional(raw.count),
                   raw.path.decode("utf-8", "replace") if raw.path is not None else None,
                   raw.text.decode("utf-8", "replace"))


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace") if raw is not None else ""


class Run:
    """A run handle: one repair or check at a time, cancelled from any thread."""

    def __init__(self):
        handle = ctypes.c_void_p()
        code = _library.trovemend_run_create(ctypes.byref(handle))
        if code != OK:
            raise MemoryError(code_text(code))
        self._handle = handle

    def close(self):
        if self._handle:
            _library.trovemend_run_destroy(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def cancel(self):
        _library.trovemend_cancel(self._handle)

    def _callbacks(self, problems, on_status, on_progress, on_stage, on_line, on_problem,
                   on_log, pending_request, errors):
        # Every Python callback runs inside a guard: what it raises cancels the run and is
        # raised again once the run has stopped, and never reaches the C side.
        def guarded(function, default=None):
            def call(*arguments):
                try:
                    return function(*arguments)
                except BaseException as error:  # noqa: B902 - re-raised after the run
                    errors.append(error)
                    self.cancel()
                    return default
            return call

        def problem(_, raw):
            converted = _problem_of(raw.contents)
            problems.append(converted)
            if on_problem is not None:
                on_problem(converted)

        callbacks = _Callbacks()
        callbacks.size = ctypes.sizeof(_Callbacks)
        callbacks.problem = _ProblemFn(guarded(problem))
        if on_status is not None:
            callbacks.status = _StatusFn(guarded(lambda _, text: on_status(_text(text))))
        if on_progress is not None:
            callbacks.progress = _ProgressFn(guarded(lambda _, fraction: on_progress(fraction)))
        if on_stage is not None:
            callbacks.stage = _StageFn(guarded(lambda _, active: on_stage(bool(active))))
        if on_line is not None:
            callbacks.line = _LineFn(
                guarded(lambda _, text, per_item: on_line(_text(text), bool(per_item))))
        if on_log is not None:
            callbacks.log = _LogFn(guarded(lambda _, level, text: on_log(level, _text(text))))
        if pending_request is not None:
            callbacks.pending_request = _RequestFn(
                guarded(lambda _: int(pending_request()), 0))
        return callbacks

    def repair(self, path: str, full_compaction: bool = False, hash_threads: int = 0,
               on_status: Optional[Callable[[str], None]] = None,
               on_progress: Optional[Callable[[float], None]] = None,
               on_stage: Optional[Callable[[bool], None]] = None,
               on_line: Optional[Callable[[str, bool], None]] = None,
               on_problem: Optional[Callable[[Problem], None]] = None,
               on_log: Optional[Callable[[int, str], None]] = None,
               pending_request: Optional[Callable[[], int]] = None) -> RepairResult:
        options = _Options(ctypes.sizeof(_Options), 1 if full_compaction else 0, hash_threads)
        problems: List[Problem] = []
        errors: List[BaseException] = []
        callbacks = self._callbacks(problems, on_status, on_progress, on_stage, on_line,
                                    on_problem, on_log, pending_request, errors)
        result = _Result()
        result.size = ctypes.sizeof(_Result)
        _library.trovemend_repair(self._handle, os.fsencode(path), ctypes.byref(options),
                                  ctypes.byref(callbacks), ctypes.byref(result))
        if errors:
            raise errors[0]
        counts = [result.problem_counts[code] for code in range(result.problem_code_count)]
        return RepairResult(result.outcome, result.pack_size, _text(result.message), problems,
                            counts)

    def check(self, path: str, full_compaction: bool = False,
              on_status: Optional[Callable[[str], None]] = None,
              on_progress: Optional[Callable[[float], None]] = None,
              on_log: Optional[Callable[[int, str], None]] = None) -> CheckResult:
        options = _Options(ctypes.sizeof(_Options), 1 if full_compaction else 0, 0)
        errors: List[BaseException] = []
        callbacks = self._callbacks([], on_status, on_progress, None, None, None, on_log, None,
                                    errors)
        result = _CheckResult()
        result.size = ctypes.sizeof(_CheckResult)
        _library.trovemend_check(self._handle, os.fsencode(path), ctypes.byref(options),
                                 ctypes.byref(callbacks), ctypes.byref(result))
        if errors:
            raise errors[0]
        problems = [_problem_of(result.problems[i]) for i in range(result.problem_count)]
        after = None if result.size_after_compaction == ABSENT else result.size_after_compaction
        return CheckResult(result.outcome, result.verdict, problems, result.pack_size, after,
                           _text(result.message))


def repair(path: str, **arguments) -> RepairResult:
    """Repairs the pack at path on a run of its own; see Run.repair."""
    with Run() as run:
        return run.repair(path, **arguments)


def check(path: str, **arguments) -> CheckResult:
    """Says what a repair would do to the pack at path; see Run.check."""
    with Run() as run:
        return run.check(path, **arguments)


def dump(result: RepairResult) -> str:
    """The problems and the result, one line each, as every binding's tests write them."""
    def number(value):
        return "-" if value is None else str(value)

    lines = []
    for p in result.problems:
        lines.append("problem %d %d %s %s %s %s %s %s" % (
            p.code, p.kind, number(p.phase), number(p.offset), number(p.length),
            number(p.count), p.path if p.path is not None else "-", p.text))
    lines.append("outcome %d size %d problems %d" % (result.outcome, result.pack_size,
                                                      len(result.problems)))
    lines.append("counts" + "".join(" %d" % count for count in result.counts))
    lines.append("message " + result.message)
    return "\n".join(lines) + "\n"

"""Shared fixtures. A run in which a test was skipped, or none ran, fails: every test here
must run wherever the module is checked."""
import os
import subprocess

import pytest

_skipped = []


def pytest_runtest_logreport(report):
    if report.skipped:
        _skipped.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    if session.testscollected == 0 or (_skipped and exitstatus == 0):
        session.exitstatus = 1


def pytest_terminal_summary(terminalreporter):
    for nodeid in _skipped:
        terminalreporter.write_line(f"skipped, which fails the run: {nodeid}")


@pytest.fixture(scope="session")
def tool():
    """The velloris tool whose results the module must reproduce (VELLORIS_CLI)."""
    path = os.environ.get("VELLORIS_CLI", "")
    assert os.path.isfile(path), "set VELLORIS_CLI to the velloris tool of the same build"
    subprocess.run([path, "--version"], check=True, capture_output=True)
    return path

"""Fixtures shared by the black-box tests."""
import pytest

from tolvane_harness import pg_connect


@pytest.fixture(scope="module")
def db():
    """A plain psycopg2 session to the test database, for NOTIFY and for looking at the server."""
    conn = pg_connect()
    yield conn
    conn.close()

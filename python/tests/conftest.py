import pytest

import vexlink


@pytest.fixture(scope="session")
def app():
    # One application per process, as the platform is one per process.
    return vexlink._application()

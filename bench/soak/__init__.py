"""Helpers of the soak run (bench/soak.py): the service process, the word
and statistics file checks, wrk load, and the hostile clients."""

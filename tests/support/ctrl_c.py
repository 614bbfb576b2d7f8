"""A real Ctrl-C at a random moment, for scripts that run in a fresh
interpreter: code text that installs a SIGALRM handler raising
KeyboardInterrupt, which sets `fired` once it has, and `until_fired()`, which
waits for it. The script imports `signal` first and arms the timer itself."""

SIGALRM_CTRL_C = '''
fired = waiting = False


def ctrl_c(signum, frame):
    global fired
    fired = True
    raise KeyboardInterrupt


def until_fired():
    # A function of its own: the loop's backward jump, where the interrupt
    # arrives, lies outside the `try` that it is written in.
    while not fired:
        pass


signal.signal(signal.SIGALRM, ctrl_c)
'''

"""Self-hosted stand-ins for the two web services the native module talks to.

Both are Starlette applications served by uvicorn, in a background thread of the process that
starts them; they listen on 127.0.0.1 by default.
"""

"""Self-hosted stand-ins for the two web services the native module talks to.

Both listen on 127.0.0.1 by default and use only the standard library.
"""

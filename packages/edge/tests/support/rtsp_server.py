#!/usr/bin/python3
"""A real camera for the tests: GStreamer's RTSP server on 127.0.0.1.

Serves /main and /sub, each a live moving test pattern in H.264. Prints
"READY port=N" once it listens (port 0 picks a free one) and exits cleanly on
SIGTERM or SIGINT. Run with Debian's /usr/bin/python3, which has `gi`.
"""
import argparse
import ctypes
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def launch_line(width, height, fps):
    return (
        "( videotestsrc is-live=true pattern=ball "
        f"! video/x-raw,width={width},height={height},framerate={fps}/1 "
        f"! openh264enc gop-size={fps} ! h264parse "
        "! rtph264pay name=pay0 pt=96 config-interval=-1 )"
    )


# A live camera has no range to seek in: a PLAY joins the running stream.
# Left in, a client's "Range: npt=0-" makes the server seek the shared media,
# which flushes the stream of every client already playing, and a PLAY that
# arrives during that flush aborts the server ("no segment event on
# send_rtp_sink pad", then an assertion in gst_rtsp_media_get_rates).
# The request is only reachable as a pointer (the bindings hand out copies),
# so the handler is a C callback that drops the header from the request itself.
_gobject = ctypes.CDLL("libgobject-2.0.so.0")
_gstrtsp = ctypes.CDLL("libgstrtsp-1.0.so.0")
_gobject.g_signal_connect_data.restype = ctypes.c_ulong
_gobject.g_signal_connect_data.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p,
                                           ctypes.c_void_p, ctypes.c_int]
_gstrtsp.gst_rtsp_message_remove_header.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class _Context(ctypes.Structure):  # the head of GstRTSPContext
    _fields_ = [("server", ctypes.c_void_p), ("conn", ctypes.c_void_p), ("client", ctypes.c_void_p),
                ("request", ctypes.c_void_p)]


@ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_Context), ctypes.c_void_p)
def _join_live(_client, ctx, _data):
    if ctx and ctx.contents.request:
        _gstrtsp.gst_rtsp_message_remove_header(ctx.contents.request, int(GstRtsp.RTSPHeaderField.RANGE), -1)
    return int(GstRtsp.RTSPStatusCode.OK)


def _on_client(_server, client):
    pointer = ctypes.pythonapi.PyCapsule_GetPointer(client.__gpointer__, None)
    _gobject.g_signal_connect_data(pointer, b"pre-play-request", ctypes.cast(_join_live, ctypes.c_void_p),
                                   None, None, 0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--fps", type=int, default=10)
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--auth", choices=["basic", "digest"], default="basic")
    args = p.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))

    mounts = server.get_mount_points()
    for path, (w, h) in (("/main", (1280, 720)), ("/sub", (640, 360))):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch_line(w, h, args.fps))
        factory.set_shared(True)
        if args.user is not None:
            perms = GstRtspServer.RTSPPermissions()
            perms.add_permission_for_role(args.user, "media.factory.access", True)
            perms.add_permission_for_role(args.user, "media.factory.construct", True)
            factory.set_permissions(perms)
        mounts.add_factory(path, factory)

    if args.user is not None:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, args.user)
        if args.auth == "digest":
            auth.add_digest(args.user, args.password or "", token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        else:
            basic = GstRtspServer.RTSPAuth.make_basic(args.user, args.password or "")
            auth.add_basic(basic, token)
        server.set_auth(auth)

    server.connect("client-connected", _on_client)

    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        print("FAILED to listen", flush=True)
        return 1

    def stop(*_):
        loop.quit()
        return GLib.SOURCE_REMOVE

    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, stop)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGINT, stop)
    print(f"READY port={server.get_bound_port()}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

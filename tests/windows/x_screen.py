"""An X display as the tests see it from outside the programs on it: the
pointer moved out of the way, the screen saved as a PNG file. Through libX11
itself (ctypes), so nothing beyond what Xvfb brings is needed."""
import ctypes
import struct
import zlib

_x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XGetImage.restype = ctypes.c_void_p
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


_ALL_PLANES = 0xFFFFFFFF
_Z_PIXMAP = 2


class Display:
    def __init__(self, name):
        self.handle = _x11.XOpenDisplay(name.encode())
        if not self.handle:
            raise RuntimeError("cannot open X display " + name)
        self.root = _x11.XDefaultRootWindow(self.handle)

    def close(self):
        _x11.XCloseDisplay(self.handle)

    def move_pointer(self, x, y):
        _x11.XWarpPointer(self.handle, 0, self.root, 0, 0, 0, 0, x, y)
        _x11.XSync(self.handle, 0)

    def rows(self, width, height):
        """The top-left width x height pixels of the screen (24-bit TrueColor), a bytes
        object of red, green, blue per pixel for each row. The image is left to the
        process's end (Xlib frees it through a macro)."""
        address = _x11.XGetImage(self.handle, self.root, 0, 0, width, height, _ALL_PLANES, _Z_PIXMAP)
        if not address:
            raise RuntimeError("XGetImage failed")
        image = ctypes.cast(address, ctypes.POINTER(_XImage)).contents
        if image.bits_per_pixel != 32:
            raise RuntimeError(f"expected 32 bits per pixel, got {image.bits_per_pixel}")
        data = ctypes.string_at(image.data, image.bytes_per_line * height)
        result = []
        for y in range(height):
            line = data[y * image.bytes_per_line:y * image.bytes_per_line + 4 * width]
            rgb = bytearray(3 * width)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]   # BGRX in memory
            result.append(bytes(rgb))
        return result

    def save_screen(self, path, width, height):
        """The top-left width x height pixels of the screen as an RGB PNG."""
        _write_png(path, width, height, b"".join(b"\x00" + row for row in self.rows(width, height)))


def _write_png(path, width, height, filtered_rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(filtered_rows, 6)) + chunk(b"IEND", b""))

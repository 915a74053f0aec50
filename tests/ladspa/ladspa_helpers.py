"""What the module's Python tests share: reading its latency port as a host
does, resampling the reference files, and scoring."""
import ctypes
import wave

import numpy as np


class _Descriptor(ctypes.Structure):
    _fields_ = [("UniqueID", ctypes.c_ulong), ("Label", ctypes.c_char_p), ("Properties", ctypes.c_int),
                ("Name", ctypes.c_char_p), ("Maker", ctypes.c_char_p), ("Copyright", ctypes.c_char_p),
                ("PortCount", ctypes.c_ulong), ("PortDescriptors", ctypes.POINTER(ctypes.c_int)),
                ("PortNames", ctypes.POINTER(ctypes.c_char_p)), ("PortRangeHints", ctypes.c_void_p),
                ("ImplementationData", ctypes.c_void_p),
                ("instantiate", ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong)),
                ("connect_port", ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p)),
                ("activate", ctypes.CFUNCTYPE(None, ctypes.c_void_p)),
                ("run", ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_ulong)),
                ("run_adding", ctypes.c_void_p), ("set_run_adding_gain", ctypes.c_void_p),
                ("deactivate", ctypes.c_void_p),
                ("cleanup", ctypes.CFUNCTYPE(None, ctypes.c_void_p))]


def latency_port(module, rate):
    """The value the module's "latency" output port holds once an instance at
    `rate` is activated and has run one block."""
    library = ctypes.CDLL(module)
    library.ladspa_descriptor.restype = ctypes.POINTER(_Descriptor)
    descriptor = library.ladspa_descriptor(0).contents
    handle = descriptor.instantiate(ctypes.addressof(descriptor), rate)
    assert handle, "instantiate failed"
    try:
        block = (ctypes.c_float * 512)()
        values = [(ctypes.c_float * 1)() for _ in range(descriptor.PortCount)]
        for port in range(descriptor.PortCount):
            audio = descriptor.PortDescriptors[port] & 0x8
            descriptor.connect_port(handle, port, ctypes.addressof(block if audio else values[port]))
        descriptor.activate(handle)
        descriptor.run(handle, 512)
        names = [descriptor.PortNames[p].decode() for p in range(descriptor.PortCount)]
        return values[names.index("latency")][0]
    finally:
        descriptor.cleanup(handle)


def read_pcm16(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0, w.getframerate()


def resample(x, rate, new_rate):
    """Band-limited conversion of a whole signal (through its spectrum)."""
    if rate == new_rate:
        return x
    n = len(x)
    m = int(round(n * new_rate / rate))
    spectrum = np.fft.rfft(x)[: m // 2 + 1]
    return np.fft.irfft(spectrum, m) * (m / n)


def si_sdr(estimate, reference):
    n = min(len(estimate), len(reference))
    s, e = reference[:n], estimate[:n]
    target = (np.dot(e, s) / np.dot(s, s)) * s
    noise = e - target
    return 10 * np.log10(np.dot(target, target) / np.dot(noise, noise))


def lag_of(signal, reference):
    """Where reference starts in signal, by cross-correlation."""
    size = 1 << int(np.ceil(np.log2(len(signal) + len(reference))))
    xc = np.fft.irfft(np.fft.rfft(signal, size) * np.conj(np.fft.rfft(reference, size)), size)
    return int(np.argmax(xc[: len(signal)]))

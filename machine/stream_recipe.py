#!/usr/bin/python3
# An element stream on CNC head 0 of the sample machine: a feed, two lines, a Z_UP, the end.
import dbus, time
bus = dbus.SessionBus()
get = lambda path, name: dbus.Interface(bus.get_object('VelomarchSRV.Velomarch', path), name)
factory = get('/VelomarchSRV', 'VelomarchSRV.Factory')
path = factory.CreateInstance()
srv = get(path, 'VelomarchSRV.IVelomarch')
read = lambda axis, kind=1: srv.ReadAxisRegister(1, axis, 0, kind)[1]  # 1: position
def wait(what, done, end=time.monotonic() + 120):
    while not done():
        assert time.monotonic() < end, what
        time.sleep(0.02)
axes = srv.GetNumberAndNameKindElement(1)[2][2][1::2]
srv.SystemCommand(2)  # servo on
wait('servo on', lambda: all(int(read(a, 12)) & 0x401 for a in axes))
assert srv.WriteIO(2, '', 5, 2, 1, 1.0) == (0, 0)  # OUT_CMD.0, the head's run bit
# P = {0, 1: head 0, 1500: its feed, 0, 0: no lists}, a VARIANT as (vt, lower bound, value)
p = dbus.Struct((dbus.UInt16(0x2005), 0, dbus.Array([0.0, 1, 1500, 0, 0], 'd', variant_level=1)),
                signature='qiv')
hr, handle, _, error = srv.ExecIsoProgram(0, 0, 0, p, '', 0, -1)  # (hr, handle, P, error)
assert (hr, error) == (0, 0), f'open: ({hr}, {error})'
def send(code, number, *values):  # an element: code, number, its values, completion count 0
    e = [float(code), float(number), *map(float, values)]
    return srv.SendIsoInstruction(handle, 0, 32, dbus.Array(e + [0.0] * (32 - len(e)), 'd'), 0, -1)[2]
FEED_RATE, ROUT_STRAIGHT, Z_UP = 6405, 6406, 6409  # a move's values: X flag, X, Y flag, Y
assert send(FEED_RATE, 1, 3000) == 0
assert send(ROUT_STRAIGHT, 2, 1, 20, 1, 10) == 0 and send(ROUT_STRAIGHT, 3, 1, 40, 1, 10) == 0
assert send(Z_UP, 4, 1, 40, 1, 20) == 0
assert srv.CloseIsoInstruction(handle, 0, -1) == (0, 0)  # the end element, 9999
wait('the stream ends', lambda: send(ROUT_STRAIGHT, 5) == 1)  # 1: its handle is gone
wait('X and Y settle', lambda: abs(read('X') - 40) < 0.05 and abs(read('Y') - 20) < 0.05)
print(f'the stream ended with X at {read("X"):.1f}, Y at {read("Y"):.1f}')
srv.WriteIO(2, '', 5, 2, 1, 0.0)
factory.Release(path)

#!/usr/bin/python3
# PLATE.F on the drilling head of the sample machine: a drilling list (docs/drilling-lists.md)
# of tool 3 and two holes, each drilled by ZF1 down to the depth of foratrice.txt.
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
none = dbus.Struct((dbus.UInt16(0), 0, dbus.Int32(0, variant_level=1)), signature='qiv')  # empty
axes = srv.GetNumberAndNameKindElement(1)[2][2][1::2]
srv.SystemCommand(2)  # servo on
wait('servo on', lambda: all(int(read(a, 12)) & 0x401 for a in axes))
hr, _, error = srv.ExecSubSystemProcess(5, 'C:\\DRILL\\', 'PLATE.F', '', 0, 0, none, 1, -1)
assert (hr, error) == (0, 0), f'start: ({hr}, {error}); VosError.txt says why'
holes = {(50.0, 20.0): 0.0, (80.0, 20.0): 0.0}  # each hole: the lowest ZF1 seen over it
def drilling():  # samples ZF1 over each hole; true once the list has ended
    x, y, z = read('XF'), read('YF'), read('ZF1')
    for (hx, hy), lowest in holes.items():
        if abs(x - hx) < 0.05 and abs(y - hy) < 0.05:
            holes[(hx, hy)] = min(lowest, z)
    return srv.GetSubSystemRunningProcesses(5)[1] == 0  # (hr, count, names, error)
wait('the end of PLATE.F', drilling)
for (hx, hy), lowest in holes.items():
    print(f'hole at ({hx:.0f}, {hy:.0f}): ZF1 down to {lowest:.1f}')
    assert lowest < -10, f'the hole at ({hx}, {hy}) was not drilled'
wait('ZF1 back at the approach', lambda: abs(read('ZF1') + 5) < 0.05)
print(f'PLATE.F drilled {len(holes)} holes and ended with XF at {read("XF"):.1f}, YF at {read("YF"):.1f}')
factory.Release(path)

#!/usr/bin/python3
# DEMO.PRG on the CNC head of the sample machine: refused before servo on, then run to its end.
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
start = lambda: srv.ExecSubSystemProcess(2, 'C:\\CNC\\', 'DEMO.PRG', '', 0, 0, none, 1, -1)
hr, _, error = start()  # (hr, parameters, error)
assert (hr, error) == (1, 4), f'before servo on: ({hr}, {error})'  # 4: the machine is off
axes = srv.GetNumberAndNameKindElement(1)[2][2][1::2]
srv.SystemCommand(2)  # servo on
wait('servo on', lambda: all(int(read(a, 12)) & 0x401 for a in axes))
assert srv.WriteIO(2, '', 5, 2, 1, 1.0) == (0, 0)  # OUT_CMD.0, the head's run bit
hr, _, error = start()
assert (hr, error) == (0, 0), f'start: ({hr}, {error})'
running = lambda: srv.GetSubSystemRunningProcesses(2)  # (hr, count, (vt, lb, names), error)
print('running:', ', '.join(running()[2][2]))
wait('the end of DEMO.PRG', lambda: running()[1] == 0)
wait('X, Y, Z settle', lambda: max(abs(read(a) - p) for a, p in zip('XYZ', (20, 20, 0))) < 0.05)
print(f'DEMO.PRG ended with X at {read("X"):.1f}, Y at {read("Y"):.1f}, Z at {read("Z"):.1f}')
srv.WriteIO(2, '', 5, 2, 1, 0.0)
factory.Release(path)

#!/usr/bin/python3
# SHAFT.PRG on the lathe head of the sample machine (XT as X, a diameter, and ZT as Z).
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
srv.SystemCommand(2)  # servo on: a start before it is refused with error 4
wait('servo on', lambda: all(int(read(a, 12)) & 0x401 for a in axes))
hr, _, error = srv.ExecSubSystemProcess(4, 'C:\\TORNIO\\', 'SHAFT.PRG', '', 0, 0, none, 1, -1)
assert (hr, error) == (0, 0), f'start: ({hr}, {error})'
running = lambda: srv.GetSubSystemRunningProcesses(4)  # (hr, count, (vt, lb, names), error)
print('running:', ', '.join(running()[2][2]))
wait('the end of SHAFT.PRG', lambda: running()[1] == 0)
wait('XT, ZT settle', lambda: abs(read('XT') - 20) < 0.05 and abs(read('ZT') + 20) < 0.05)
print(f'SHAFT.PRG ended with XT at {read("XT"):.1f} (X{2 * read("XT"):.0f}), ZT at {read("ZT"):.1f}')
factory.Release(path)

#!/usr/bin/python3
# The sample machine's automation programs: the PLC program DEMO.AWL, then DEMO.PP, which
# moves X and leaves its result in the global G100 (2: both waits for OUT_CTRL were met).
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
def start(subsystem, folder, name):
    hr, _, error = srv.ExecSubSystemProcess(subsystem, folder, name, '', 0, 0, none, 1, -1)
    assert (hr, error) == (0, 0), f'{name}: ({hr}, {error})'
start(3, 'C:\\AWL\\', 'DEMO.AWL')  # 3: the PLC
axes = srv.GetNumberAndNameKindElement(1)[2][2][1::2]
srv.SystemCommand(2)  # servo on
wait('servo on', lambda: all(int(read(a, 12)) & 0x401 for a in axes))
start(1, 'C:\\GP\\', 'DEMO.PP')  # 1: the automation language
g100 = lambda: srv.GetSubSystemRegistry(1, 'GLOBAL', 100, 100)[2][2][0]  # (hr, n, (vt, lb, values), error)
wait('the end of DEMO.PP', lambda: srv.GetSubSystemRunningProcesses(1)[1] == 0)
wait('X settles at 0', lambda: abs(read('X')) < 0.05)
print(f'DEMO.PP ended with G100 = {g100():.0f}, X at {read("X"):.1f}')
assert g100() == 2, 'a wait for OUT_CTRL ran out (G100 -1)'
factory.Release(path)

; PLATE.F: tool 3, then two holes on the line Y20
TOOL 3
HOLE X50 Y20
HOLE X80 Y20

VER
.registers
FILL.W 100 10F 1234
DUMP.W 100 10F
REM A program in the RAM that program space sees at P:0x8000: four nops and the halt instruction
FILL.W 200 203 E700
FILL.W 204 204 E701
PC 8200
.registers
STEP
.registers
BR 8203
GO
.registers
NOBR
GO
.registers

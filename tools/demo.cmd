VER
.registers
FILL.W 100 10F 1234
DUMP.W 100 10F
REM A program in the RAM that program space sees at P:0x8000: two nops and the halt instruction
FILL.W 200 201 E700
FILL.W 202 202 E701
PC 8200
.registers
STEP
.registers
GO
.registers

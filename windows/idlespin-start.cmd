@echo off
rem One idlespin per logical processor, each in the idle priority class
rem and on this console without a window of its own; returns at once.
for /l %%i in (1,1,%NUMBER_OF_PROCESSORS%) do start "" /b /low "%~dp0idlespin.exe"

/* busyloop: idlespin's loop without the priority change, for comparison. */
int
main()
{
	for (;;)
		__asm__ __volatile__("");
}

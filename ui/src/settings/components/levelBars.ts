/** How many of `max` segments a level shows: the value rounded and kept in 0..max. */
export function filledSegments(value: number, max = 5): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(Math.max(Math.round(value), 0), max);
}

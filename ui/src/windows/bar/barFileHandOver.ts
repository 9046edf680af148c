// Where the bar's "Transcribe from files" goes: the bar registers its file
// chooser here and the context menu's answer calls it.

type FileChooser = () => void | Promise<void>;

let chooser: FileChooser | null = null;

export function setBarFileChooser(fn: FileChooser | null): void {
  chooser = fn;
}

export async function chooseBarFiles(): Promise<void> {
  await chooser?.();
}
